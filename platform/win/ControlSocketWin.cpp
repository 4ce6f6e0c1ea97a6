// The control channel on Windows: a named pipe, local clients only, with an access
// list for the server's own account, LocalSystem and Administrators, and each client
// identified by its process's token as well (the access list alone is not enough
// where it is not enforced, as under Wine). The pipe instances use overlapped I/O;
// a wait of the system's thread pool on each instance's event sends one byte to a
// loopback UDP socket, which is what the owner's readiness loop watches. Everything
// else, the connections and their state, stays on the owner's thread in Serve().
#include "platform/ControlSocket.h"

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "ControlPeerWin.h"
#include "ServiceWin.h"
#include "WinApi.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/SocketApi.h"  // winsock2.h before windows.h
#include "platform/SystemError.h"
#include "platform/Tick.h"

namespace platform {
namespace {

constexpr const char* kPipePrefix = "\\\\.\\pipe\\";
constexpr size_t kPipePrefixChars = 9;
// The longest pipe name Windows takes, the prefix included.
constexpr size_t kMaxPipeNameChars = 256;
// Each pipe instance's buffers, each way.
constexpr DWORD kPipeBufferBytes = 64 * 1024;
// A reply goes out in writes of at most this much; each completed one is progress
// for the reply timeout.
constexpr size_t kWriteStep = 64 * 1024;

std::string LocalText(DWORD code) { return win::WinErrorText(code); }

// The state folder as one spelling per folder: full path, backslashes, no trailing
// separator (but "C:\\"), lower case (Windows compares names without case), as UTF-8.
// For an ASCII folder that is the ASCII lower case of its full path: the name its
// control pipe has always had.
std::string NormalFolder(const std::string& folder) {
  std::wstring wide;
  if (!win::ToWide(folder, wide)) {  // not a path Windows could take: its bytes as they are
    std::string bytes = folder;
    for (char& c : bytes) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return bytes;
  }
  std::wstring full(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD n = ::GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (n == 0) {
      full = wide;
      break;
    }
    if (n < full.size()) {
      full.resize(n);
      break;
    }
    full.assign(n, L'\0');  // n: the size needed
  }
  if (full.empty() || full.back() == L'\0') full = wide;
  std::replace(full.begin(), full.end(), L'/', L'\\');
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  // The invariant lower case: A-Z to a-z for ASCII whatever the system's language.
  std::wstring lower(full.size(), L'\0');
  if (!full.empty() &&
      ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, full.data(), static_cast<int>(full.size()),
                      lower.data(), static_cast<int>(lower.size()), nullptr, nullptr,
                      0) == static_cast<int>(full.size())) {
    full = lower;
  } else {
    for (wchar_t& c : full) {
      if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    }
  }
  return win::Narrow(full);
}

// FNV-1a, 64 bits: a stable short name for a folder, not a secret.
uint64_t Fnv1a(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (const char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// Called on a thread of the system's pool when an instance's event is signalled:
// only wakes the owner's loop. `context` is the sending SOCKET, alive until every
// wait has been unregistered.
VOID CALLBACK Wake(PVOID context, BOOLEAN) {
  const SOCKET s = *static_cast<const SOCKET*>(context);
  const char byte = 1;
  ::send(s, &byte, 1, 0);  // a full buffer drops it: a wake is already waiting
}

}  // namespace

// ---- who may connect ----

namespace win {

bool ControlPeerAllowed(const std::string& serverSid, const ControlPeerToken& peer) {
  if (!peer.read || peer.userSid.empty() || serverSid.empty()) return false;
  if (peer.userSid == serverSid || peer.userSid == kLocalSystemSid) return true;
  return std::find(peer.enabledGroups.begin(), peer.enabledGroups.end(), kAdministratorsSid) !=
         peer.enabledGroups.end();
}

std::string ControlPipeSddl(const std::string& serverSid) {
  // 0x12008b: FILE_GENERIC_READ | FILE_WRITE_DATA, without FILE_APPEND_DATA, which on
  // a pipe is the right to create an instance (and so to take over the name).
  std::string sddl = "D:P(A;;FA;;;" + serverSid + ")";
  if (serverSid != kLocalSystemSid) sddl += "(A;;0x12008b;;;SY)";
  sddl += "(A;;0x12008b;;;BA)";
  return sddl;
}

namespace {

std::string SidText(PSID sid) {
  char* text = nullptr;
  if (!::ConvertSidToStringSidA(sid, &text)) return {};
  std::string s = text;
  ::LocalFree(text);
  return s;
}

// TokenUser or TokenGroups of `token`, in a buffer of its own; empty on failure.
std::vector<unsigned char> TokenInfo(HANDLE token, TOKEN_INFORMATION_CLASS what) {
  DWORD size = 0;
  ::GetTokenInformation(token, what, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> buffer(size);
  if (!::GetTokenInformation(token, what, buffer.data(), size, &size)) return {};
  return buffer;
}

ControlPeerToken TokenOf(HANDLE token) {
  ControlPeerToken t;
  const auto user = TokenInfo(token, TokenUser);
  if (user.empty()) return t;
  t.userSid = SidText(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
  const auto groups = TokenInfo(token, TokenGroups);
  if (!groups.empty()) {
    const auto* g = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
    for (DWORD i = 0; i < g->GroupCount; ++i) {
      const DWORD a = g->Groups[i].Attributes;
      if ((a & SE_GROUP_ENABLED) != 0 && (a & SE_GROUP_USE_FOR_DENY_ONLY) == 0) {
        t.enabledGroups.push_back(SidText(g->Groups[i].Sid));
      }
    }
  }
  t.read = !t.userSid.empty();
  return t;
}

}  // namespace

bool ProcessUserSid(std::string& sid, std::string& error) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    error = "cannot read this process's account: " + LocalText(::GetLastError());
    return false;
  }
  sid = TokenOf(token).userSid;
  ::CloseHandle(token);
  if (sid.empty()) {
    error = "cannot read this process's account";
    return false;
  }
  return true;
}

ControlPeerToken ReadPipeClient(HANDLE pipe, unsigned long& pid) {
  pid = 0;
  ULONG client = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &client)) return {};
  pid = client;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, client);
  if (process == nullptr) return {};
  HANDLE token = nullptr;
  const BOOL opened = ::OpenProcessToken(process, TOKEN_QUERY, &token);
  ::CloseHandle(process);
  if (!opened) return {};
  ControlPeerToken t = TokenOf(token);
  ::CloseHandle(token);
  return t;
}

}  // namespace win

// ---- the name ----

bool InstalledControlSocket(std::string&) { return false; }

bool ValidControlSocketPath(const std::string& path, std::string& error) {
  if (path.size() <= kPipePrefixChars || path.compare(0, kPipePrefixChars, kPipePrefix) != 0) {
    error = "the control pipe name \"" + path + "\" is not of the form \\\\.\\pipe\\NAME";
    return false;
  }
  if (path.size() > kMaxPipeNameChars) {
    error = "the control pipe name " + path + " is longer than Windows allows (" +
            std::to_string(kMaxPipeNameChars) + " characters)";
    return false;
  }
  if (path.find('\\', kPipePrefixChars) != std::string::npos) {
    error = "the control pipe name " + path + " has a backslash after \\\\.\\pipe\\";
    return false;
  }
  return true;
}

bool ControlSocketPath(const std::string& stateFolder, std::string& path, std::string& origin,
                       std::string& error) {
  if (const auto set = EnvironmentValue(kControlSocketVariable)) {
    path = *set;
    origin = kControlSocketVariable;
  } else {
    origin = "the state folder";
    if (stateFolder.empty()) {
      error = "the control pipe name cannot be made: the state folder is not known";
      error += " (from " + origin + ")";
      return false;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx",
                  static_cast<unsigned long long>(Fnv1a(NormalFolder(stateFolder))));
    path = std::string(kPipePrefix) + "apb-server-" + hex;
  }
  if (!ValidControlSocketPath(path, error)) {
    error += " (from " + origin + ")";
    return false;
  }
  return true;
}

// ---- the pipe instances ----

struct ControlSocket::Pipes {
  // One pipe instance: waiting for a client (the listener), or a connection.
  struct Instance {
    Connection base;  // the portable part; in connections_ once admitted
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;  // auto-reset; signalled when `ov` completes
    HANDLE wait = nullptr;   // the pool's wait on `event`
    OVERLAPPED ov{};
    bool pending = false;  // an operation in `ov` has been started and not taken
    bool ended = false;    // the client closed its end, or the pipe failed
    size_t writing = 0;    // bytes of the write in `ov`
    char buffer[ControlSocket::kMaxRequestBytes + 2]{};

    Instance() = default;
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;
    ~Instance() { Release(*this); }
  };

  SOCKET wakeIn = INVALID_SOCKET;   // EventDescriptor()
  SOCKET wakeOut = INVALID_SOCKET;  // the pool's waits send to wakeIn through this
  bool winsock = false;
  std::string ownSid;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::unique_ptr<Instance> listener;
  std::vector<std::unique_ptr<Instance>> open;  // admitted connections

  ~Pipes() {
    open.clear();
    listener.reset();
    if (wakeOut != INVALID_SOCKET) ::closesocket(wakeOut);
    if (wakeIn != INVALID_SOCKET) ::closesocket(wakeIn);
    if (sd != nullptr) ::LocalFree(sd);
    if (winsock) ::WSACleanup();
  }

  // A new instance of the pipe at `path`, with its event and wait; nullptr and the
  // Win32 error code in `code` on failure.
  std::unique_ptr<Instance> NewInstance(const std::string& path, bool first, DWORD& code) {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    auto in = std::make_unique<Instance>();
    std::wstring wide;
    if (!win::ToWide(path, wide)) {
      code = ERROR_INVALID_NAME;
      return nullptr;
    }
    in->pipe = ::CreateNamedPipeW(
        wide.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        static_cast<DWORD>(kMaxConnections + 1), kPipeBufferBytes, kPipeBufferBytes, 0, &sa);
    if (in->pipe == INVALID_HANDLE_VALUE) {
      code = ::GetLastError();
      return nullptr;
    }
    in->event = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (in->event == nullptr ||
        !::RegisterWaitForSingleObject(&in->wait, in->event, Wake, &wakeOut, INFINITE, WT_EXECUTEDEFAULT)) {
      code = ::GetLastError();
      in->wait = nullptr;
      Release(*in);
      return nullptr;
    }
    in->ov.hEvent = in->event;
    return in;
  }

  // Waits for the next client on `in`. False when the instance cannot take one.
  static bool Listen(Instance& in) {
    in.ov = OVERLAPPED{};
    in.ov.hEvent = in.event;
    if (::ConnectNamedPipe(in.pipe, &in.ov)) {
      in.pending = true;  // done already: taken from `ov` in Serve
      return true;
    }
    switch (::GetLastError()) {
      case ERROR_IO_PENDING:
        in.pending = true;
        return true;
      case ERROR_PIPE_CONNECTED:
        // A client came between the instance's creation and now; no completion will
        // signal it, so the event is set for the wake.
        in.pending = false;
        ::SetEvent(in.event);
        return true;
      default:
        return false;
    }
  }

  // Frees everything of `in`, and first ends its operation (the pool's wait goes
  // before the cancel, so that nothing else takes the event the cancel signals).
  static void Release(Instance& in) {
    if (in.wait != nullptr) ::UnregisterWaitEx(in.wait, INVALID_HANDLE_VALUE);
    in.wait = nullptr;
    if (in.pending && in.pipe != INVALID_HANDLE_VALUE) {
      ::CancelIoEx(in.pipe, &in.ov);
      DWORD n = 0;
      ::GetOverlappedResult(in.pipe, &in.ov, &n, TRUE);
      in.pending = false;
    }
    // Closed, not disconnected: a reply the client has not read yet stays readable.
    if (in.pipe != INVALID_HANDLE_VALUE) ::CloseHandle(in.pipe);
    in.pipe = INVALID_HANDLE_VALUE;
    if (in.event != nullptr) ::CloseHandle(in.event);
    in.event = nullptr;
  }

  // Takes a finished operation of `in`: true and its byte count in `n` and success in
  // `ok`; false while it runs.
  static bool Finished(Instance& in, DWORD& n, bool& ok) {
    if (!in.pending || !HasOverlappedIoCompleted(&in.ov)) return false;
    in.pending = false;
    n = 0;
    ok = ::GetOverlappedResult(in.pipe, &in.ov, &n, FALSE) != 0;
    return true;
  }

  // Starts the next read of a request, or the next part of the reply. False when the
  // pipe fails (the client has gone).
  static bool Start(Instance& in) {
    in.ov = OVERLAPPED{};
    in.ov.hEvent = in.event;
    BOOL done;
    if (!in.base.replying) {
      done = ::ReadFile(in.pipe, in.buffer, sizeof in.buffer, nullptr, &in.ov);
    } else {
      in.writing = std::min(kWriteStep, in.base.out.size() - in.base.outHead);
      done = ::WriteFile(in.pipe, in.base.out.data() + in.base.outHead, static_cast<DWORD>(in.writing),
                         nullptr, &in.ov);
    }
    if (done || ::GetLastError() == ERROR_IO_PENDING) {
      in.pending = true;  // a completion at once is taken from `ov` like any other
      return true;
    }
    return false;
  }
};

ControlSocket::~ControlSocket() { Close(); }

bool ControlSocket::Open(const std::string& path, std::string& error) {
  Close();
  if (!ValidControlSocketPath(path, error)) return false;
  auto p = std::make_unique<Pipes>();
  WSADATA data{};
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    error = "cannot make the control pipe " + path + ": Winsock does not start";
    return false;
  }
  p->winsock = true;
  if (!win::ProcessUserSid(p->ownSid, error)) {
    error = "cannot make the control pipe " + path + ": " + error;
    return false;
  }
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(win::ControlPipeSddl(p->ownSid).c_str(),
                                                              SDDL_REVISION_1, &p->sd, nullptr)) {
    error = "cannot make the control pipe's access list: " + LocalText(::GetLastError());
    return false;
  }
  // The wake: two loopback UDP sockets connected to each other, so that the
  // receiving one takes datagrams from the sending one only.
  p->wakeIn = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  p->wakeOut = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in in{}, out{};
  in.sin_family = out.sin_family = AF_INET;
  in.sin_addr.s_addr = out.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int inLength = sizeof in, outLength = sizeof out;
  u_long on = 1;
  if (p->wakeIn == INVALID_SOCKET || p->wakeOut == INVALID_SOCKET ||
      ::bind(p->wakeIn, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::bind(p->wakeOut, reinterpret_cast<sockaddr*>(&out), sizeof out) != 0 ||
      ::getsockname(p->wakeIn, reinterpret_cast<sockaddr*>(&in), &inLength) != 0 ||
      ::getsockname(p->wakeOut, reinterpret_cast<sockaddr*>(&out), &outLength) != 0 ||
      ::connect(p->wakeIn, reinterpret_cast<sockaddr*>(&out), sizeof out) != 0 ||
      ::connect(p->wakeOut, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::ioctlsocket(p->wakeIn, FIONBIO, &on) != 0 || ::ioctlsocket(p->wakeOut, FIONBIO, &on) != 0) {
    error = "cannot make the control pipe's wake socket: " +
            SystemErrorText(sockets::ErrnoFromSocketError(::WSAGetLastError()));
    return false;
  }
  DWORD code = 0;
  p->listener = p->NewInstance(path, true, code);
  if (p->listener == nullptr) {
    if (code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY) {
      error =
          "cannot make the control pipe " + path + ": another server or program holds that name (left to it)";
    } else {
      error = "cannot make the control pipe " + path + ": " + LocalText(code);
    }
    return false;
  }
  // The first-instance flag already refuses a name in use on Windows; Wine ignores
  // it, and there the count of instances shows that someone else holds the name.
  DWORD instances = 0;
  if (::GetNamedPipeHandleStateA(p->listener->pipe, nullptr, &instances, nullptr, nullptr, nullptr, 0) &&
      instances > 1) {
    error =
        "cannot make the control pipe " + path + ": another server or program holds that name (left to it)";
    return false;
  }
  if (!Pipes::Listen(*p->listener)) {
    error = "cannot listen on the control pipe " + path + ": " + LocalText(::GetLastError());
    return false;
  }
  pipes_ = p.release();
  listenFd_ = 0;  // open; the descriptor the loop watches is the wake socket
  epollFd_ = static_cast<int>(pipes_->wakeIn);
  path_ = path;
  return true;
}

void ControlSocket::Close() {
  connections_.clear();  // not owned here: the instances in pipes_ are
  delete pipes_;         // the pipe goes with its last instance
  pipes_ = nullptr;
  listenFd_ = -1;
  epollFd_ = -1;
}

void ControlSocket::Refuse(int, bool foreign, const std::string& why) { NoteRefusal(foreign, why); }

void ControlSocket::Serve(const Handler& handler) {
  if (pipes_ == nullptr) return;
  Pipes& p = *pipes_;
  char drain[64];
  while (::recv(p.wakeIn, drain, sizeof drain, 0) > 0) {
  }
  AcceptAll();
  for (auto& owned : p.open) {
    Pipes::Instance& in = *owned;
    Connection& c = in.base;
    while (!c.done) {
      DWORD n = 0;
      bool ok = false;
      if (in.pending) {
        if (!Pipes::Finished(in, n, ok)) break;
        if (!ok) {
          in.ended = true;  // the client has gone (or the pipe failed)
        } else if (!c.replying) {
          c.in.append(in.buffer, n);
        } else {
          c.outHead += n;
          c.deadlineFrom = GetTickCount();
        }
      }
      if (!c.replying) {
        ReadRequest(c, handler);  // may turn to the reply, or end the connection
        if (c.done || (!c.replying && in.ended)) {
          c.done = true;
          break;
        }
      } else if (c.outHead >= c.out.size() || in.ended) {
        c.done = true;  // all written, or the reader has gone
        break;
      }
      if (!Pipes::Start(in)) in.ended = true;
    }
  }
  MarkOverdue();
  std::erase_if(connections_, [](Connection* c) { return c->done; });
  std::erase_if(p.open, [](std::unique_ptr<Pipes::Instance>& in) {
    if (!in->base.done) return false;
    Pipes::Release(*in);
    return true;
  });
}

void ControlSocket::AcceptAll() {
  Pipes& p = *pipes_;
  if (p.listener == nullptr) {
    // Lost after a failure: made again. With no connection left, the name may have
    // gone with the last instance, so it is claimed as at the open.
    DWORD code = 0;
    p.listener = p.NewInstance(path_, p.open.empty(), code);
    if (p.listener != nullptr && !Pipes::Listen(*p.listener)) p.listener.reset();
  }
  for (int i = 0; i < kAcceptsPerServe && p.listener != nullptr; ++i) {
    Pipes::Instance& l = *p.listener;
    DWORD n = 0;
    bool ok = true;
    if (l.pending && !Pipes::Finished(l, n, ok)) return;  // nobody waits
    if (!ok) {
      // The client left before it was taken: the instance waits for the next one.
      ::DisconnectNamedPipe(l.pipe);
      if (!Pipes::Listen(l)) p.listener.reset();
      continue;
    }
    std::unique_ptr<Pipes::Instance> taken = std::move(p.listener);
    DWORD code = 0;
    p.listener = p.NewInstance(path_, false, code);
    if (p.listener == nullptr || !Pipes::Listen(*p.listener)) {
      LogWarning("control pipe " + path_ + ": cannot wait for the next client: " +
                 LocalText(p.listener == nullptr ? code : ::GetLastError()));
      if (p.listener != nullptr) Pipes::Release(*p.listener);
      p.listener.reset();  // the connections in hand are still served
    }

    unsigned long pid = 0;
    const win::ControlPeerToken peer = win::ReadPipeClient(taken->pipe, pid);
    const std::string who = "pid " + std::to_string(pid);
    std::string refusal;
    bool foreign = true;
    if (!peer.read) {
      refusal = "refused a control connection (" + who + "): its account cannot be read";
    } else if (!win::ControlPeerAllowed(p.ownSid, peer)) {
      refusal = "refused a control connection from " + peer.userSid + " (" + who +
                "): only the server's own user (" + p.ownSid + ") may use it";
    } else if (connections_.size() >= kMaxConnections) {
      foreign = false;
      refusal = "refused a control connection (" + who + "): " + std::to_string(kMaxConnections) +
                " are open already";
    }
    if (!refusal.empty()) {
      ::DisconnectNamedPipe(taken->pipe);
      Pipes::Release(*taken);
      Refuse(-1, foreign, refusal);
      continue;
    }
    taken->base.deadlineFrom = GetTickCount();
    connections_.push_back(&taken->base);
    p.open.push_back(std::move(taken));
  }
  if (p.listener != nullptr && !p.listener->pending) ::SetEvent(p.listener->event);  // more wait: come back
}

void ControlSocket::ReadRequest(Connection& c, const Handler& handler) { TakeRequest(c, handler); }

// ---- the client ----

namespace {

int LeftMs(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

// Runs one overlapped read or write to its end or the deadline (then cancelled).
// 1 done (`n` bytes), 0 failed (the Win32 code in `code`), -1 out of time.
int Complete(HANDLE h, OVERLAPPED& ov, BOOL started, std::chrono::steady_clock::time_point deadline, DWORD& n,
             DWORD& code) {
  n = 0;
  if (!started && ::GetLastError() != ERROR_IO_PENDING) {
    code = ::GetLastError();
    return 0;
  }
  if (::WaitForSingleObject(ov.hEvent, static_cast<DWORD>(LeftMs(deadline))) != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &ov);
    ::GetOverlappedResult(h, &ov, &n, TRUE);
    return -1;
  }
  if (!::GetOverlappedResult(h, &ov, &n, TRUE)) {
    code = ::GetLastError();
    return 0;
  }
  return 1;
}

}  // namespace

bool ControlRequest(const std::string& path, std::string_view request, int timeoutMs, std::string& reply,
                    std::string& error) {
  reply.clear();
  if (!ValidControlSocketPath(path, error)) return false;
  std::wstring widePath;
  if (!win::ToWide(path, widePath)) {
    error = "the control pipe name " + path + " is not UTF-8 text";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  HANDLE h = INVALID_HANDLE_VALUE;
  for (;;) {
    // Read and write of data only (no right to make instances), and the server may
    // identify this client but not act as it.
    h = ::CreateFileW(widePath.c_str(), GENERIC_READ | FILE_WRITE_DATA, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) break;
    const DWORD code = ::GetLastError();
    switch (code) {
      case ERROR_FILE_NOT_FOUND:
        error = "no server answers at " + path + ": is the server running? (--socket NAME names another)";
        return false;
      case ERROR_ACCESS_DENIED:
        error = "not allowed to use " + path +
                ": only the account the server runs as, the system and elevated administrators may";
        return false;
      case ERROR_PIPE_BUSY: {
        const int left = LeftMs(deadline);
        if (left == 0) {
          error = "the server did not take the connection on " + path + " in time";
          return false;
        }
        // Not every implementation waits here: a short pause keeps this from spinning.
        if (!::WaitNamedPipeW(widePath.c_str(), static_cast<DWORD>(left)))
          ::Sleep(static_cast<DWORD>(std::min(left, 20)));
        continue;
      }
      default:
        error = "cannot connect to " + path + ": " + LocalText(code);
        return false;
    }
  }
  OVERLAPPED ov{};
  ov.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (ov.hEvent == nullptr) {
    error = "cannot connect to " + path + ": " + LocalText(::GetLastError());
    ::CloseHandle(h);
    return false;
  }
  const std::string line = std::string(request) + "\n";
  bool ok = true;
  size_t sent = 0;
  while (ok && sent < line.size()) {
    DWORD n = 0, code = 0;
    const BOOL started =
        ::WriteFile(h, line.data() + sent, static_cast<DWORD>(line.size() - sent), nullptr, &ov);
    const int r = Complete(h, ov, started, deadline, n, code);
    if (r == 1) {
      sent += n;
    } else if (r == -1) {
      ok = false;
    } else {
      break;  // closed at once: what came is the reply (none)
    }
  }
  std::string buffer(64 * 1024, '\0');
  bool closed = sent < line.size();
  while (ok && !closed) {
    DWORD n = 0, code = 0;
    const BOOL started = ::ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr, &ov);
    const int r = Complete(h, ov, started, deadline, n, code);
    if (r == 1) {
      if (reply.size() < ControlSocket::kMaxReplyBytes) {
        reply.append(buffer.data(), std::min<size_t>(n, ControlSocket::kMaxReplyBytes - reply.size()));
      }
    } else if (r == -1) {
      ok = false;
    } else {
      closed = true;  // ERROR_BROKEN_PIPE: the server has closed its end
    }
  }
  ::CloseHandle(ov.hEvent);
  ::CloseHandle(h);
  return ControlReplyReceived(ok, reply, path, timeoutMs, "every account but its own", error);
}

}  // namespace platform
