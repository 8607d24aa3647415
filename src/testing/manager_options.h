// The options and stored auth data that push-manager tests build their
// manager from: test hosts with fixed service addresses and a backoff of
// 1 s doubling up to 60 s.
#ifndef KOBAL_TESTING_MANAGER_OPTIONS_H_
#define KOBAL_TESTING_MANAGER_OPTIONS_H_

#include <string>

#include "client/base/clock.h"
#include "invalidations/push_notification_manager.h"
#include "invalidations/tolm_types.h"

namespace kobal {
namespace testing {

constexpr char kEntity[] = "123456789012";
constexpr char kStreamBase[] = "https://stream.test";
constexpr char kConnectionBase[] = "https://connection.test";
constexpr char kCheckinBase[] = "https://checkin.test";
constexpr char kRegistrationBase[] = "https://registration.test";
constexpr char kPirouBase[] = "https://pirou.test";

inline invalidations::PushNotificationManagerOptions Options(
    TolmImplementationType type = TolmImplementationType::WENDLE_STREAM) {
  invalidations::PushNotificationManagerOptions options;
  options.tolm_implementation_type = type;
  options.tolm_web_api_key = "api-key";
  options.app_identifier = "com.vessa.desktop";
  options.tolm_authorized_entity = kEntity;
  options.wendle_stream_base_uri = kStreamBase;
  options.wendle_connection_base_uri = kConnectionBase;
  options.device_checkin_base_uri = kCheckinBase;
  options.device_registration_base_uri = kRegistrationBase;
  options.pirou_base_uri = kPirouBase;
  options.exponential_backoff_start_ms = 1000;
  options.exponential_backoff_limit_ms = 60000;
  options.exponential_backoff_multiplier = 2;
  return options;
}

// Stored auth data the stream transport can use at once.
inline invalidations::TolmAuthData TokenAuth(const std::string& token) {
  invalidations::TolmAuthData auth;
  auth.token.set_value(token);
  auth.token.set_creation_time_ms(5);
  return auth;
}

// Stored auth data the connection transport can use at once.
inline invalidations::TolmAuthData ConnectionAuth() {
  invalidations::TolmAuthData auth;
  auth.credentials.set_client_id("1234");
  auth.credentials.set_security_token("5678");
  auth.credentials.set_version_info("v9");
  auth.token.set_value("conn-token");
  auth.token.set_creation_time_ms(SystemTimeMs());
  return auth;
}

}  // namespace testing
}  // namespace kobal

#endif  // KOBAL_TESTING_MANAGER_OPTIONS_H_
