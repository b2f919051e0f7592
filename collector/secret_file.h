#pragma once
// A secret kept in a file (the report page's token, the alert webhook's URL):
// one line that the file's owner alone may read.
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick::collector {

struct SecretFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The secret in `path`, given with the flag `flag`: a regular file that
// neither its group nor others may read (its group may where systemd handed
// it over as a credential, in $CREDENTIALS_DIRECTORY), at most 4096 bytes, one line
// without spaces or control characters (trailing blanks and line ends are
// dropped). `noun` names the secret in the errors ("token", "URL"). Throws
// SecretFileError, one line naming the flag and the file, never the secret.
std::string ReadSecretFile(std::string_view flag, const std::string& path, std::string_view noun);

}  // namespace tarnwick::collector
