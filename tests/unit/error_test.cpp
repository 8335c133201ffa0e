// Errors and results: both are tested with ok(), and an error's kind survives wrapping.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/context.h"
#include "platform/error.h"
#include "platform/http/server.h"
#include "platform/pg/pg.h"
#include "platform/result.h"

namespace {

using platform::Error;
using platform::ErrorKind;
using platform::Result;

// A default-constructed Error stands for success: it is ok, has kind None and an empty message,
// and its Cause() is itself a success rather than a failure.
TEST(Error, SuccessIsOkWithoutKindTextOrCause) {
  const Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.kind(), ErrorKind::None);
  EXPECT_EQ(none.Message(), "");
  EXPECT_TRUE(none.Cause().ok());
}

// Each source of errors is wrapped twice, and the test expects the innermost kind to stay visible
// through both layers.
TEST(Error, KindsSurviveWrappingAndTextsCompose) {
  struct Case {
    const char* name;
    Error error;
    ErrorKind kind;
  };
  const Case cases[] = {
      {"plain", Error::New("boom"), ErrorKind::Other},
      {"no rows", platform::pg::ErrNoRows(), ErrorKind::NotFound},
      {"canceled", platform::Context::ErrCanceled(), ErrorKind::Canceled},
      {"deadline", platform::Context::ErrDeadlineExceeded(), ErrorKind::DeadlineExceeded},
      {"server closed", platform::http::ErrServerClosed(), ErrorKind::ServerClosed},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(c.error.ok()) << c.name;
    EXPECT_EQ(c.error.kind(), c.kind) << c.name;
    // Wrapf puts its prefix before the cause's text, while Wrap takes a whole new message. For
    // example, "boom" becomes "timeout: boom" and then "query failed (timeout: boom)".
    const Error once = Error::Wrapf("timeout: ", c.error);
    const Error twice = Error::Wrap("query failed (" + once.Message() + ")", once);
    EXPECT_FALSE(twice.ok()) << c.name;
    EXPECT_EQ(once.kind(), c.kind) << c.name;
    EXPECT_EQ(twice.kind(), c.kind) << c.name;
    EXPECT_EQ(once.Message(), "timeout: " + c.error.Message()) << c.name;
    EXPECT_EQ(twice.Message(), "query failed (timeout: " + c.error.Message() + ")") << c.name;
    // Cause() peels off one layer at a time, so two calls from twice reach the original error.
    EXPECT_EQ(twice.Cause().Message(), once.Message()) << c.name;
    EXPECT_EQ(twice.Cause().Cause().Message(), c.error.Message()) << c.name;
    EXPECT_TRUE(c.error.Cause().ok()) << c.name;
  }
}

// Is matches by identity, not by text. It looks through the receiver's chain of causes but never
// outward to what wraps it.
TEST(Error, IsMatchesTheSameValueThroughWrappingButNotAnEqualText) {
  const Error target = Error::New("cache miss");
  const Error wrapped = Error::Wrapf("lookup: ", Error::Wrapf("redis: ", target));
  EXPECT_TRUE(target.Is(target));
  EXPECT_TRUE(wrapped.Is(target));
  EXPECT_FALSE(target.Is(wrapped)) << "a cause does not match what wraps it";
  EXPECT_FALSE(Error::New("cache miss").Is(target)) << "same text, another value";
  EXPECT_FALSE(Error().Is(target));
  EXPECT_FALSE(target.Is(Error()));
  // Two successes match each other, but a success never matches a failure, in either direction.
  EXPECT_TRUE(Error().Is(Error()));
}

TEST(Result, OkHoldsTheValueAndAFailureKeepsItsError) {
  const Result<std::string> good(std::string("value"));
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, "value");
  EXPECT_TRUE(good.error().ok());

  // An Error converts into a failed Result. Here the expected message is the Wrapf prefix followed
  // by the text of ErrNoRows.
  const Result<std::string> bad = Error::Wrapf("failed to get distribution: ", platform::pg::ErrNoRows());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(bad.error().Message(), "failed to get distribution: no rows in result set");
}

// Every way of reading the value of a failed Result must abort with the same message, which
// includes the error's text. This covers the lvalue, const, rvalue, dereference and arrow
// accessors.
TEST(ResultDeathTest, ReadingTheValueOfAFailedResultStopsWithItsError) {
  struct Pair {
    int first = 0;
  };
  Result<Pair> bad = Error::New("no pair here");
  const Result<Pair>& constBad = bad;
  const char* expected = "Result value read on a failed result: no pair here";
  EXPECT_DEATH((void)bad.value(), expected);
  EXPECT_DEATH((void)constBad.value(), expected);
  EXPECT_DEATH((void)std::move(bad).value(), expected);
  EXPECT_DEATH((void)*bad, expected);
  EXPECT_DEATH((void)*constBad, expected);
  EXPECT_DEATH((void)bad->first, expected);
  EXPECT_DEATH((void)constBad->first, expected);
}

}  // namespace
