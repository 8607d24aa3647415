#include "invalidations/reply_masking.h"

#include <cstring>

#include "invalidations/tolm_types.h"

namespace kobal {
namespace invalidations {
namespace {

constexpr const char* kJsonSecretMembers[] = {"\"token\"", "\"security_token\"", "\"mobrix_id\""};
constexpr char kFormToken[] = "token=";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void MaskRange(std::string* text, size_t begin, size_t end) {
  if (end <= begin) return;
  const std::string masked = MaskToken(text->substr(begin, end - begin));
  text->replace(begin, end - begin, masked);
}

// At `pos` stands a member name; masks the value that follows its colon.
// Returns where scanning goes on.
size_t MaskJsonValue(std::string* text, size_t pos) {
  size_t i = pos;
  while (i < text->size() && IsSpace((*text)[i])) ++i;
  if (i >= text->size() || (*text)[i] != ':') return pos;
  ++i;
  while (i < text->size() && IsSpace((*text)[i])) ++i;
  if (i >= text->size()) return i;
  if ((*text)[i] == '"') {
    const size_t begin = ++i;
    while (i < text->size() && (*text)[i] != '"') i += (*text)[i] == '\\' ? 2 : 1;
    const size_t end = i < text->size() ? i : text->size();
    MaskRange(text, begin, end);
    return end;
  }
  // Objects and arrays hold no credential of their own.
  if ((*text)[i] == '{' || (*text)[i] == '[') return i;
  const size_t begin = i;
  while (i < text->size() && !IsSpace((*text)[i]) && std::strchr(",}]", (*text)[i]) == nullptr) {
    ++i;
  }
  MaskRange(text, begin, i);
  return i;
}

}  // namespace

std::string MaskReplySecrets(const std::string& reply) {
  std::string text = reply;
  // Member names: each occurrence is looked at once, and masking keeps the
  // length, so positions found earlier stay valid.
  for (const char* member : kJsonSecretMembers) {
    const size_t length = std::strlen(member);
    for (size_t pos = text.find(member); pos != std::string::npos; pos = text.find(member, pos)) {
      pos = MaskJsonValue(&text, pos + length);
    }
  }
  const size_t length = sizeof(kFormToken) - 1;
  for (size_t pos = text.find(kFormToken); pos != std::string::npos;
       pos = text.find(kFormToken, pos)) {
    size_t end = pos + length;
    while (end < text.size() && text[end] != '&' && !IsSpace(text[end])) ++end;
    MaskRange(&text, pos + length, end);
    pos = end;
  }
  return text;
}

}  // namespace invalidations
}  // namespace kobal
