// JSON (RFC 8259) read strictly into a tree, and strings written: the
// feed's manifest is JSON. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/vocabulary.h"

struct JsonMember;

struct JsonValue {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  // A string's UTF-8 with its escapes resolved, or a number as written.
  std::string text;
  std::vector<JsonValue> items;
  // An object's members in their order; no two have the same name.
  std::vector<JsonMember> members;

  // The member of an object with this name, null when there is none.
  const JsonValue* member(std::string_view name) const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// The one value that `text` holds, with whitespace around it. Refused with
// ERROR_INVALID_DATA: anything RFC 8259 does not allow (a byte order mark,
// comments, trailing commas, invalid UTF-8, control characters in strings,
// an escaped surrogate without its partner), a name given twice in one
// object, and values nested deeper than `max_depth` arrays and objects.
Result<JsonValue> parse_json(std::string_view text, std::size_t max_depth);

// Appends `utf8` as a JSON string: quotes, `\"`, `\\` and control
// characters escaped, everything else as it is.
void append_json_string(std::string& out, std::string_view utf8);
