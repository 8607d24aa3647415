// Masks the secrets a push-service reply can carry before the reply is
// written into a log line: the registration token of a form reply
// ("token=..."), and the values of the JSON members "token", "security_token"
// and "mobrix_id". Failure lines quote whole replies, and a reply refused for
// its shape (a 202, a stray line break, a missing member) can still hold a
// live credential.
#ifndef KOBAL_INVALIDATIONS_REPLY_MASKING_H_
#define KOBAL_INVALIDATIONS_REPLY_MASKING_H_

#include <string>

namespace kobal {
namespace invalidations {

// Returns `reply` with every secret value masked by `MaskToken` (same length,
// at most the first and last four characters kept). Everything else,
// malformed JSON included, is left as it is. Linear in the reply's length.
std::string MaskReplySecrets(const std::string& reply);

}  // namespace invalidations
}  // namespace kobal

#endif  // KOBAL_INVALIDATIONS_REPLY_MASKING_H_
