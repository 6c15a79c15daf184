#pragma once

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstdio>
#include <string>

#include "core/unique_fd.h"

namespace talvenrik::test_support {

// A unix socket listening at PATH, its file private to the user as a
// host's own socket is; empty when it could not be bound.
inline UniqueFd listeningSocket(const std::string& path) {
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  ::chmod(path.c_str(), 0600);
  if (::listen(socket.get(), 4) != 0) return {};
  return socket;
}

}  // namespace talvenrik::test_support
