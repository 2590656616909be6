/*
 * Pins the behaviour of Error and Result that callers build on. An Error is false on success and
 * true on failure, and wrapping changes the text but keeps the chain, so Is finds a sentinel and
 * As finds a typed payload at any depth tested here. Matching goes by identity or error code, not
 * by text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace pellomira {
namespace {

const Error kErrSample = Error::Sentinel("sample sentinel");

struct PortError {
  int port;
};

TEST(ErrorTest, SuccessAndMessage) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  Error e = Error::New("boom");
  EXPECT_TRUE(e);
  EXPECT_EQ(e.message(), "boom");
}

TEST(ErrorTest, WrapKeepsIdentityThroughChain) {
  // The first {} takes the wrapped error's message and later ones take the arguments, so "outer
  // {}: {}" with 7 puts the inner text before the colon and 7 after it.
  Error wrapped = Wrapf(Wrapf(kErrSample, "inner: {}"), "outer {}: {}", 7);
  EXPECT_EQ(wrapped.message(), "outer inner: sample sentinel: 7");
  EXPECT_TRUE(Is(wrapped, kErrSample));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error::New("sample sentinel"), kErrSample));
  EXPECT_FALSE(Is(wrapped, Error::Sentinel("other")));
  EXPECT_TRUE(Is(kErrSample, kErrSample));
}

TEST(ErrorTest, TypedErrorsFoundByAsAndUnwrapToSentinel) {
  // Carries three things: a payload for As, the message shown, and the sentinel that Is reaches
  // through it.
  Error typed = Error::Typed(PortError{36080}, "reverse dcc on port 36080", kErrSample);
  Error outer = Wrapf(typed, "job failed: {}");
  const PortError* p = As<PortError>(outer);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->port, 36080);
  EXPECT_TRUE(Is(outer, kErrSample));
  EXPECT_EQ(As<PortError>(kErrSample), nullptr);
  // The payload is matched by its whole type; the int member inside PortError does not count.
  EXPECT_EQ(As<int>(outer), nullptr);
}

TEST(ErrorTest, PlatformErrorsUseGoTexts) {
  struct Case {
    int code;
    const char* op;
    const char* path;
    const char* want;
    bool not_exist;
    bool permission;
  };
  const Case cases[] = {
      {ENOENT, "open", "/x/y", "open /x/y: no such file or directory", true, false},
      {EACCES, "open", "/root/z", "open /root/z: permission denied", false, true},
      {EPERM, "chmod", "/f", "chmod /f: operation not permitted", false, true},
      {EEXIST, "mkdir", "/d", "mkdir /d: file exists", false, false},
  };
  // Wrapped on purpose, so that both predicates must look through the chain to the error code.
  for (const Case& c : cases) {
    Error err = Wrapf(Errno(c.op, c.path, c.code), "wrapped: {}");
    EXPECT_EQ(err.message(), std::string("wrapped: ") + c.want);
    EXPECT_EQ(IsNotExist(err), c.not_exist) << c.want;
    EXPECT_EQ(IsPermission(err), c.permission) << c.want;
  }
  EXPECT_FALSE(IsNotExist(Error::New("open x: no such file or directory")));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 42;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 42);
  // A Result is built directly from either a value or an Error, which lets a function return both
  // without a helper.
  Result<int> bad = kErrSample;
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(Is(bad.error(), kErrSample));
}

}  // namespace
}  // namespace pellomira
