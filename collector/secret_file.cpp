#include "collector/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tarnwick::collector {
namespace {

// A file that systemd handed to this service as a credential
// (LoadCredential=): its copy, in a folder of the service's own, with a mode
// of systemd's choosing. Debian 13's systemd grants the service read access
// through an ACL, which shows as a group read bit.
bool IsSystemdCredential(const std::string& path) {
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  if (dir == nullptr || *dir == '\0') {
    return false;
  }
  const std::filesystem::path folder = std::filesystem::path(dir).lexically_normal();
  return std::filesystem::path(path).lexically_normal().parent_path() == folder;
}

}  // namespace

std::string ReadSecretFile(std::string_view flag, const std::string& path, std::string_view noun) {
  const std::string what = std::string(flag) + ": " + path;
  // Others may never read a secret; the owner's group may not either, unless
  // systemd made the file for this service alone.
  const mode_t readers = IsSystemdCredential(path) ? S_IROTH : (S_IRGRP | S_IROTH);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    throw SecretFileError(what + ": cannot read it: " + std::strerror(errno));
  }
  std::string secret;
  struct stat st {};
  const bool stated = ::fstat(fd, &st) == 0;
  if (stated && S_ISREG(st.st_mode) && (st.st_mode & readers) == 0) {
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && secret.size() <= 4096) {
      secret.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!stated || !S_ISREG(st.st_mode)) {
    throw SecretFileError(what + " is not a regular file");
  }
  if (st.st_mode & readers) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw SecretFileError(what + " can be read by others (mode " + mode +
                          "); allow its owner alone (chmod 600)");
  }
  if (secret.size() > 4096) {
    throw SecretFileError(what + " is longer than a " + std::string(noun));
  }
  while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r' ||
                             secret.back() == ' ' || secret.back() == '\t')) {
    secret.pop_back();
  }
  if (secret.empty()) {
    throw SecretFileError(what + " holds no " + std::string(noun));
  }
  for (unsigned char ch : secret) {
    if (ch <= 0x20 || ch == 0x7F) {
      throw SecretFileError(std::string(flag) + ": the " + std::string(noun) + " in " + path +
                            " has a space or control character");
    }
  }
  return secret;
}

}  // namespace tarnwick::collector
