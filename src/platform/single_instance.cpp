#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quarvell::platform {

namespace {

constexpr std::string_view kHello = "activate\n";
constexpr std::string_view kAck = "ok\n";
constexpr std::chrono::seconds kNotifyLimit{60};

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(invalid_path("socket path too long: " + text));
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until a line feed, the peer's end, or the time limit.
std::string read_line(int fd, int timeout_ms) {
  std::string line;
  char c = 0;
  while (line.size() < 256) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    if (n <= 0) break;
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

// A real folder (not a link), ours, closed to group and others.
bool private_folder(const std::filesystem::path& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 0077) == 0;
}

}  // namespace

Result<std::filesystem::path> SingleInstance::default_dir() {
  // The socket and the lock live in a folder only we can enter: another user
  // who could create files there could catch the second start's hello or
  // hold our lock. The session's runtime folder normally is one; it is only
  // used once checked like our own fallback.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    if (private_folder(runtime)) return std::filesystem::path(runtime);
  }
  const std::filesystem::path dir = "/tmp/quarvell-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(file_error(errno));
  // Another user could have made the folder first to catch our socket.
  if (!private_folder(dir)) return std::unexpected(permission_denied("unsafe runtime folder " + dir.string()));
  return dir;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(const std::filesystem::path& dir,
                                                                const std::string& name) {
  std::unique_ptr<SingleInstance> guard(new SingleInstance());
  const std::filesystem::path lock_path = dir / (name + ".lock");
  guard->socket_path_ = dir / (name + ".sock");
  // O_NOFOLLOW: a link planted at the lock's name is refused, not followed.
  guard->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (guard->lock_fd_ < 0) return std::unexpected(file_error(errno));
  if (::flock(guard->lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    guard->primary_ = true;
  } else if (errno != EWOULDBLOCK) {
    return std::unexpected(file_error(errno));
  }
  return guard;
}

SingleInstance::~SingleInstance() {
  if (server_.joinable()) {
    const char b = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_fd_[1], &b, 1);
    server_.join();
  }
  for (int fd : {listen_fd_, wake_fd_[0], wake_fd_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (primary_ && listen_fd_ >= 0) ::unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<void> SingleInstance::listen(std::function<void()> on_second_instance) {
  if (!primary_) return std::unexpected(internal_error("only the first instance listens"));
  auto addr = socket_address(socket_path_);
  if (!addr) return std::unexpected(addr.error());
  // We hold the lock, so a socket file left here belongs to a dead instance.
  ::unlink(socket_path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return std::unexpected(file_error(errno));
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0 ||
      ::listen(listen_fd_, 8) != 0) {
    return std::unexpected(file_error(errno));
  }
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) return std::unexpected(file_error(errno));
  on_second_instance_ = std::move(on_second_instance);
  server_ = std::thread([this] { serve(); });
  return {};
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // The second start's arguments and folder are not used: any hello counts.
    const std::string hello = read_line(client, 2000);
    if (hello == kHello) {
      write_all(client, kAck);
      if (on_second_instance_) on_second_instance_();
    }
    ::close(client);
  }
}

Result<void> SingleInstance::notify_primary() {
  auto addr = socket_address(socket_path_);
  if (!addr) return std::unexpected(addr.error());
  // The first start listens right after taking the lock, but it may be
  // slow to get there on a loaded machine: keep trying while it holds the
  // lock, up to a generous limit.
  const auto deadline = std::chrono::steady_clock::now() + kNotifyLimit;
  int last_errno = 0;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(file_error(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      const bool sent = write_all(fd, kHello);
      const std::string ack = sent ? read_line(fd, 5000) : std::string();
      ::close(fd);
      if (ack == kAck) return {};
      return std::unexpected(internal_error("the running instance did not answer"));
    }
    last_errno = errno;
    ::close(fd);
    // The first start ended before it could be told: this one takes its place.
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) {
      primary_ = true;
      return std::unexpected(internal_error("the running instance ended before it could be reached"));
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(50'000);
  }
  return std::unexpected(file_error(last_errno));
}

}  // namespace quarvell::platform
