/*
 * Builds and walks chains of shared nodes: a wrap puts a new node in front of the cause's node,
 * and copies of an error point at the same one. Is compares node addresses along that chain, while
 * errno_code takes the first nonzero number, which IsNotExist and its siblings then test.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace pellomira {

Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

Error Error::Wrap(Error cause, std::string message) {
  Error e = New(std::move(message));
  // The cause's node is shared, not copied, which keeps its identity for Is; an empty cause leaves
  // a null pointer and the chain ends here.
  e.impl_->cause = cause.impl_;
  return e;
}

Error Error::WithErrno(int code, std::string message) {
  Error e = New(std::move(message));
  e.impl_->errno_code = code;
  return e;
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return impl_ ? impl_->message : kEmpty;
}

Error Error::cause() const {
  if (!impl_ || !impl_->cause) return {};
  return Error(std::const_pointer_cast<Impl>(impl_->cause));
}

int Error::errno_code() const {
  for (const Impl* node = impl_.get(); node; node = node->cause.get()) {
    if (node->errno_code != 0) return node->errno_code;
  }
  return 0;
}

bool Is(const Error& err, const Error& target) {
  // An empty target stands for success and matches nothing but an empty err.
  if (!target.impl_) return !err.impl_;
  for (const Error::Impl* node = err.impl_.get(); node; node = node->cause.get()) {
    if (node == target.impl_.get()) return true;
  }
  return false;
}

std::string ErrnoText(int code) {
  // Go's syscall texts are strerror's, lower-cased at the start.
  std::string text = std::strerror(code);
  // A capital second letter marks an acronym, which is kept: "No such file" becomes "no such
  // file", but a text starting with "RPC" stays.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error Errno(std::string_view op, std::string_view path, int code) {
  std::string text = path.empty() ? fmt::format("{}: {}", op, ErrnoText(code))
                                  : fmt::format("{} {}: {}", op, path, ErrnoText(code));
  return Error::WithErrno(code, std::move(text));
}

// errno is read at this point, so call this before another library call can change it.
Error Errno(std::string_view op, std::string_view path) { return Errno(op, path, errno); }

bool IsNotExist(const Error& err) { return err.errno_code() == ENOENT; }
bool IsExist(const Error& err) {
  int code = err.errno_code();
  return code == EEXIST || code == ENOTEMPTY;
}
bool IsPermission(const Error& err) {
  int code = err.errno_code();
  return code == EACCES || code == EPERM;
}

}  // namespace pellomira
