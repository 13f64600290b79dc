// libFuzzer harness of the installer's start-up check: the input is a whole installer file
// (seeds: the small sealed installers of tests/shell/small_installer.h, signed and not, with
// an ELF-like runtime and with a PE runtime under an Authenticode-shaped signature).
// Its mark is read from the bytes as the runtime reads its own, and the full check runs
// over them: the mark against the file, the payload's extent, its metadata sum (every row
// of a hostile datafile read), the runtime part's sum and the signature. Whatever the bytes,
// the check must return, never crash; and a file it accepts must be one whose mark is
// consistent with it.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "payload/installer_mark.h"
#include "payload/pe_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  std::string error;
  vessel::InstallerMark mark;
  if (!vessel::FindMarkBlock(data, size, at, error) || !vessel::DecodeMark(data + at, mark))
    return 0;
  // The check reads a file by name, as the runtime reads /proc/self/exe.
  const int fd = memfd_create("installer", MFD_CLOEXEC);
  if (fd < 0) return 0;
  bool written = true;
  for (size_t done = 0; done < size && written;) {
    const ssize_t n = write(fd, data + done, size - done);
    written = n > 0;
    if (written) done += (size_t)n;
  }
  if (written) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    vessel::CheckScope scope;
    scope.runtime = true;
    const std::string problem = vessel::CheckInstaller(path, mark, scope);
    // Accepted: the mark lies where it says and the payload ends where the mark says; under
    // a PE runtime, the file ends where its Authenticode table does, or with no table named,
    // at most the zeros to the next 8-byte boundary follow. (Checked in every build: the
    // harnesses build with NDEBUG.)
    vessel::PeImage image;
    const bool pe =
        vessel::ParsePeImage(data, (size_t)std::min<uint64_t>(mark.payloadOffset, size), image);
    const uint64_t end = mark.payloadOffset + mark.payloadLength + mark.signatureLength;
    const bool ends = pe && image.Signed()
                          ? (uint64_t)image.certificatesAt + image.certificatesSize == size
                          : size == end || (pe && size > end && size - end < 8 && size % 8 == 0);
    if (problem.empty() &&
        (mark.markOffset != at || ((mark.flags & vessel::kMarkPending) == 0 && !ends))) {
      fprintf(stderr, "accepted an installer that does not match its mark\n");
      abort();
    }
  }
  close(fd);
  return 0;
}
