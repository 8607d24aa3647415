#include "invalidations/json_util.h"

#include <json/reader.h>

#include <cstring>
#include <exception>

namespace kobal {

bool ParseJson(const std::string& text, Json::Value* value) {
  // Every parse starts the reader afresh; one per thread spares making and
  // freeing its work stacks for each message.
  thread_local Json::Reader reader;
  try {
    return reader.parse(text.data(), text.data() + text.size(), *value,
                        /*collectComments=*/true);
  } catch (const std::exception&) {
    // The reader throws on nesting deeper than its stack limit; that is just
    // one more text that is not usable JSON.
    return false;
  }
}

namespace invalidations {

const Json::Value& JsonMember(const Json::Value& value, const char* name) {
  if (!value.isObject()) return Json::Value::nullSingleton();
  const Json::Value* member = value.find(name, name + std::strlen(name));
  return member != nullptr ? *member : Json::Value::nullSingleton();
}

std::string JsonScalarText(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
    case Json::booleanValue:
      return value.asString();
    case Json::nullValue:
    case Json::arrayValue:
    case Json::objectValue:
      break;
  }
  return std::string();
}

bool JsonIsString(const Json::Value& value, const std::string& text) {
  if (!value.isString()) return false;
  const char* begin = nullptr;
  const char* end = nullptr;
  if (!value.getString(&begin, &end)) return text.empty();
  return static_cast<size_t>(end - begin) == text.size() &&
         std::memcmp(begin, text.data(), text.size()) == 0;
}

}  // namespace invalidations
}  // namespace kobal
