// The inner link target rule of the tool, the payload rule and the folder scan
// (vessel::IsInnerLinkTarget), run on the table of cases that the Tcl checkers of the same
// rule run too (link_targets.txt), so that they cannot drift apart.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "payload/payload_rule.h"

namespace {

TEST(LinkTargetTest, EveryCaseOfTheTable) {
  std::ifstream table(LINK_TARGETS);
  ASSERT_TRUE(table) << LINK_TARGETS;
  std::string line;
  int cases = 0;
  while (std::getline(table, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string depth, target, inner;
    ASSERT_TRUE(std::getline(fields, depth, '\t') && std::getline(fields, target, '\t') &&
                std::getline(fields, inner))
        << line;
    for (size_t at; (at = target.find("\\0")) != std::string::npos;) target.replace(at, 2, 1, '\0');
    EXPECT_EQ(vessel::IsInnerLinkTarget(target, std::stoi(depth)), inner == "1")
        << "depth " << depth << ", target \"" << line.substr(depth.size() + 1) << "\"";
    ++cases;
  }
  EXPECT_GT(cases, 20);
}

}  // namespace
