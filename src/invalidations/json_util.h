// Reading the JSON that push services send. Replies may have any shape, and
// jsoncpp throws when a member is looked up on a value that is not an object
// or when an array or object is turned into text, so delegates read replies
// only through these helpers.
#ifndef KOBAL_INVALIDATIONS_JSON_UTIL_H_
#define KOBAL_INVALIDATIONS_JSON_UTIL_H_

#include <json/value.h>

#include <string>

namespace kobal {

// Parses `text` (comments allowed, any value as the root). False when it is
// not JSON; `value` is then not to be used.
bool ParseJson(const std::string& text, Json::Value* value);

namespace invalidations {

// The member `name` of `value` when `value` is an object holding it; null
// otherwise. Never throws.
const Json::Value& JsonMember(const Json::Value& value, const char* name);

// The text of a scalar as jsoncpp writes it (a string unchanged, a number in
// decimal, a boolean as "true" or "false", null as empty). Arrays and objects
// have no text and give the empty text, like a missing member. Never throws.
std::string JsonScalarText(const Json::Value& value);

// True when `value` is the string `text` (same type, same bytes).
bool JsonIsString(const Json::Value& value, const std::string& text);

}  // namespace invalidations
}  // namespace kobal

#endif  // KOBAL_INVALIDATIONS_JSON_UTIL_H_
