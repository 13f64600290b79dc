// Small tables for the view algebra tests: building an in-memory view from rows written
// as text, and reading views back as text, so that each case states its input and its
// expected output in one line.
#ifndef TESTS_TABULA_VIEWS_ALGEBRA_TABLES_H_
#define TESTS_TABULA_VIEWS_ALGEBRA_TABLES_H_

#include <cstring>
#include <string>
#include <vector>

#include "tabula/core/view.h"

namespace algebra_tables {

using Row = std::vector<std::string>;
using Props = std::vector<const c4_Property*>;

// Stores text as the property's type: I from its decimal digits, S as it is.
inline void SetText(const c4_RowRef& row, const c4_Property& prop, const std::string& text) {
  if (prop.Type() == 'I') {
    t4_i32 value = (t4_i32)std::stol(text);
    prop(row).SetData(c4_Bytes(&value, sizeof value));
  } else {
    prop(row).SetData(c4_Bytes(text.c_str(), (int)text.size() + 1));
  }
}

// A free-standing row holding the given values.
struct Value {
  const c4_Property* prop;
  std::string text;
};
inline c4_Row RowOf(const std::vector<Value>& values) {
  c4_Row row;
  for (const Value& v : values) SetText(row, *v.prop, v.text);
  return row;
}

// A new in-memory view with the given columns and one row per entry of rows.
inline c4_View Table(const Props& props, const std::vector<Row>& rows) {
  c4_View view;
  for (const c4_Property* p : props) view.AddProperty(*p);
  for (const Row& values : rows) {
    c4_Row row;
    for (size_t i = 0; i < props.size(); ++i) SetText(row, *props[i], values[i]);
    view.Add(row);
  }
  return view;
}

// One cell as text: I in decimal, S as stored, V as its row count in brackets; a cell the
// row does not have reads as "-".
inline std::string Text(const c4_RowRef& row, const c4_Property& prop) {
  c4_Bytes data;
  if (!prop(row).GetData(data)) return "-";
  switch (prop.Type()) {
    case 'I': {
      t4_i32 value = 0;
      if (data.Size() == (int)sizeof value) memcpy(&value, data.Contents(), sizeof value);
      return std::to_string(value);
    }
    case 'V': {
      c4_Sequence* seq = nullptr;
      if (data.Size() == (int)sizeof seq) memcpy(&seq, data.Contents(), sizeof seq);
      return "[" + std::to_string(seq != nullptr ? c4_View(seq).GetSize() : 0) + "]";
    }
    default:
      return data.Size() > 0 ? std::string((const char*)data.Contents(),
                                           strnlen((const char*)data.Contents(), data.Size()))
                             : "";
  }
}

// One column of a view, top to bottom.
inline Row Column(const c4_View& view, const c4_Property& prop) {
  Row out;
  for (int i = 0; i < view.GetSize(); ++i) out.push_back(Text(view[i], prop));
  return out;
}

// One row over the given columns, cells joined by ",".
inline std::string RowText(const c4_RowRef& row, const Props& props) {
  std::string out;
  for (size_t c = 0; c < props.size(); ++c) {
    if (c > 0) out += ",";
    out += Text(row, *props[c]);
  }
  return out;
}

// Every row of a view over the given columns, rows joined by " ".
inline std::string Rows(const c4_View& view, const Props& props) {
  std::string out;
  for (int i = 0; i < view.GetSize(); ++i) {
    if (i > 0) out += " ";
    out += RowText(view[i], props);
  }
  return out;
}

// The property names of a view, joined by ",".
inline std::string Names(const c4_View& view) {
  std::string out;
  for (int i = 0; i < view.NumProperties(); ++i) {
    if (i > 0) out += ",";
    out += view.NthProperty(i).Name();
  }
  return out;
}

}  // namespace algebra_tables

#endif  // TESTS_TABULA_VIEWS_ALGEBRA_TABLES_H_
