#include "client/feed/json.h"

#include <cstdio>
#include <unordered_set>

#include "client/platform/platform.h"
#include "core/text.h"

namespace {

class Parser {
 public:
  Parser(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  bool document(JsonValue& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return pos_ == text_.size();
  }

 private:
  bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

  void skip_space() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(JsonValue& out, std::size_t depth) {
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.kind = JsonValue::Kind::string;
        return string(out.text);
      case 't':
        out.kind = JsonValue::Kind::boolean;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = JsonValue::Kind::boolean;
        return literal("false");
      case 'n':
        out.kind = JsonValue::Kind::null;
        return literal("null");
      default:
        out.kind = JsonValue::Kind::number;
        return number(out.text);
    }
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number(std::string& out) {
    const std::size_t start = pos_;
    if (at('-')) ++pos_;
    if (at('0')) {
      ++pos_;
    } else if (!digits()) {
      return false;
    }
    if (at('.')) {
      ++pos_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++pos_;
      if (at('+') || at('-')) ++pos_;
      if (!digits()) return false;
    }
    out.assign(text_.substr(start, pos_ - start));
    return true;
  }

  bool hex4(char32_t& out) {
    if (text_.size() - pos_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      int v = -1;
      if (c >= '0' && c <= '9') v = c - '0';
      if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
      if (v < 0) return false;
      out = out * 16 + static_cast<char32_t>(v);
    }
    return true;
  }

  bool escape(std::string& out) {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_++];
    static constexpr std::string_view kFrom = "\"\\/bfnrt";
    static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
    if (const std::size_t i = kFrom.find(c); i != std::string_view::npos && c != 'u') {
      out += kTo[i];
      return true;
    }
    if (c != 'u') return false;
    char32_t unit = 0;
    if (!hex4(unit)) return false;
    if (is_low_surrogate(unit)) return false;
    if (is_high_surrogate(unit)) {
      char32_t low = 0;
      if (!literal("\\u") || !hex4(low) || !is_low_surrogate(low)) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // the opening quote
    out.clear();
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!escape(out)) return false;
        continue;
      }
      if (static_cast<unsigned char>(c) < 0x20) return false;
      const Decoded d = decode_utf8(text_, pos_);
      if (d.code_point == 0xFFFD && d.length != 3) return false;  // an invalid sequence
      out.append(text_.substr(pos_, d.length));
      pos_ += d.length;
    }
    return false;
  }

  bool array(JsonValue& out, std::size_t depth) {
    if (depth > max_depth_) return false;
    out.kind = JsonValue::Kind::array;
    ++pos_;
    skip_space();
    if (at(']')) {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      out.items.emplace_back();
      if (!value(out.items.back(), depth)) return false;
      skip_space();
      if (at(']')) {
        ++pos_;
        return true;
      }
      if (!at(',')) return false;
      ++pos_;
    }
  }

  bool object(JsonValue& out, std::size_t depth) {
    if (depth > max_depth_) return false;
    out.kind = JsonValue::Kind::object;
    ++pos_;
    skip_space();
    if (at('}')) {
      ++pos_;
      return true;
    }
    std::unordered_set<std::string> names;
    for (;;) {
      skip_space();
      std::string name;
      if (!at('"') || !string(name)) return false;
      if (!names.insert(name).second) return false;
      skip_space();
      if (!at(':')) return false;
      ++pos_;
      skip_space();
      out.members.push_back(JsonMember{std::move(name), JsonValue{}});
      if (!value(out.members.back().value, depth)) return false;
      skip_space();
      if (at('}')) {
        ++pos_;
        return true;
      }
      if (!at(',')) return false;
      ++pos_;
    }
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
};

}  // namespace

const JsonValue* JsonValue::member(std::string_view name) const {
  for (const JsonMember& m : members) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

Result<JsonValue> parse_json(std::string_view text, std::size_t max_depth) {
  JsonValue value;
  if (!Parser(text, max_depth).document(value)) return Error::os(win::ERROR_INVALID_DATA);
  return value;
}

void append_json_string(std::string& out, std::string_view utf8) {
  out += '"';
  for (const char c : utf8) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}
