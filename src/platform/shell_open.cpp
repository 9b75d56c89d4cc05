/*
 * Opens a URL by starting the desktop's opener program in a detached process, and appends a record
 * of each attempt, refused ones included. OpenUrl checks the URL, then the opener, then, when
 * running as root, finds the desktop user whose ids the opener must take on. Start does the
 * forking and switches ids only if such a user was found.
 */
#include "platform/shell_open.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "platform/machine.h"
#include "platform/record_file.h"

extern char** environ;

namespace platform {

namespace {

constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidParameter = 87;

struct DesktopUser {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// Accepts a complete decimal number other than 0; unset, empty or trailing text such as "1000x"
// gives nothing. It also parses SUDO_GID, so a group of 0 is ignored there too.
std::optional<uid_t> UidFromEnv(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (*end || value == 0) return std::nullopt;  // root is no desktop user
  return static_cast<uid_t>(value);
}

// The user a root process acts for: the one sudo or pkexec names.
std::optional<DesktopUser> FindDesktopUser() {
  std::optional<uid_t> uid = UidFromEnv("SUDO_UID");
  if (!uid) uid = UidFromEnv("PKEXEC_UID");
  if (!uid) return std::nullopt;
  // The group starts as the uid's number, is replaced by SUDO_GID if given, and finally by the
  // passwd entry if one exists.
  DesktopUser user{*uid, static_cast<gid_t>(*uid), {}};
  if (const std::optional<uid_t> gid = UidFromEnv("SUDO_GID")) user.gid = *gid;
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(*uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
    user.gid = found->pw_gid;
    int count = 64;
    user.groups.resize(static_cast<size_t>(count));
    // When 64 slots are too few, getgrouplist returns -1 and stores the needed number in count, so
    // the second call has room.
    if (getgrouplist(found->pw_name, found->pw_gid, user.groups.data(), &count) < 0) {
      user.groups.resize(static_cast<size_t>(count));
      getgrouplist(found->pw_name, found->pw_gid, user.groups.data(), &count);
    }
    user.groups.resize(static_cast<size_t>(std::max(count, 0)));
  }
  // Without a passwd entry the primary group stands alone, so setgroups still replaces root's
  // supplementary groups.
  if (user.groups.empty()) user.groups.push_back(user.gid);
  return user;
}

std::string Opener() {
  const auto facts = Machine();
  auto it = facts->raw().find("desktop_opener");
  if (it != facts->raw().end() && it->is_string()) return it->get<std::string>();
  return "/usr/bin/xdg-open";
}

uint32_t Start(const std::string& opener, const std::string& url,
               const std::optional<DesktopUser>& user) {
  // Built before the fork because allocating memory in the child is not async-signal-safe.
  std::vector<char*> argv = {const_cast<char*>(opener.c_str()), const_cast<char*>(url.c_str()),
                             nullptr};
  // The child starts the opener in a grandchild and ends at once, so nothing is left to reap;
  // between fork and exec only async-signal-safe calls run.
  const pid_t child = fork();
  if (child < 0) return kErrorAccessDenied;
  if (child == 0) {
    if (fork() == 0) {
      setsid();
      // The order matters: after setuid the process lacks the privilege to change its groups. If
      // one step fails, the opener is not started.
      if (user && (setgroups(user->groups.size(), user->groups.data()) != 0 ||
                   setgid(user->gid) != 0 || setuid(user->uid) != 0)) {
        _exit(126);
      }
      execve(opener.c_str(), argv.data(), environ);
      _exit(127);
    }
    _exit(0);
  }
  int status = 0;
  // Reaps the first child, retrying when a signal interrupts the wait. The opener's own exit code
  // does not come back here.
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

}  // namespace

uint32_t OpenUrl(const std::string& url) {
  uint32_t result = 0;
  bool valid = !url.empty();
  // unsigned char keeps UTF-8 bytes from 0x80 up valid; as negative chars they would fail the 0x20
  // test. Control characters and DEL are refused.
  for (unsigned char c : url) valid = valid && c >= 0x20 && c != 0x7F;
  const std::string opener = Opener();
  std::optional<DesktopUser> user;
  if (!valid) {
    result = kErrorInvalidParameter;
  } else if (opener.empty() || opener[0] != '/' || access(opener.c_str(), X_OK) != 0) {
    result = kErrorFileNotFound;
  } else if (geteuid() == 0 && !(user = FindDesktopUser())) {
    result = kErrorAccessDenied;
  } else {
    result = Start(opener, url, user);
  }
  const nlohmann::json record = {
      {"url", url}, {"opener", opener}, {"uid", user ? user->uid : geteuid()}, {"result", result}};
  // With the replace handler, invalid UTF-8 in the URL becomes U+FFFD instead of making dump
  // throw.
  AppendRecordLine("opened_pages.jsonl",
                   record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return result;
}

}  // namespace platform
