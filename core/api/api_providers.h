#pragma once

#include <optional>

#include <QString>

#include "core/api/api_client.h"
#include "core/base/service_container.h"
#include "core/base/state.h"

namespace zelk {

class AppStorage;

enum class AuthState { unknown, loggedOut };

// The bearer token of the signed-in user; the application never signs in, so
// it stays absent.
class AuthTokenHolder : public State<std::optional<QString>> {};

class AuthStateHolder : public State<AuthState> {
 public:
  AuthStateHolder() : State<AuthState>(AuthState::unknown) {}
};

// The maker-API host setting ("maker_api_origin"), trimmed; empty when absent
// or not text.
QString makerApiOrigin(const AppStorage& storage);

AuthTokenHolder& authTokenProvider(ServiceContainer& services);
AuthStateHolder& authStateProvider(ServiceContainer& services);
// The one ApiClient, made on first use: it reads the token holder, and an
// expired or missing sign-in clears the token and marks the user logged out.
ApiClient& apiClientProvider(ServiceContainer& services);

}  // namespace zelk
