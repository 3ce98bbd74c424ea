#include "core/mihomo/mihomo_exceptions.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace zelk {
namespace {

TEST(MihomoExceptions, TextCarriesTheMessageAndTheCause) {
  struct Case {
    const char* name;
    MihomoException error;
    const char* text;
  };
  const Case cases[] = {
      {"no cause", MihomoException(QStringLiteral("mihomo 未运行，无法热更新")),
       "MihomoException: mihomo 未运行，无法热更新"},
      {"plain cause",
       MihomoStartException(QStringLiteral("boom"), std::make_exception_ptr(std::runtime_error("disk"))),
       "MihomoException: boom (cause=disk)"},
      {"nested core error",
       MihomoApiException(QStringLiteral("outer"), 502,
                          std::make_exception_ptr(MihomoUnavailableException(QStringLiteral("inner")))),
       "MihomoException: outer (cause=MihomoException: inner)"},
      {"unknown cause", MihomoException(QStringLiteral("x"), std::make_exception_ptr(42)),
       "MihomoException: x (cause=unknown error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(c.error.what(), c.text);
  }
}

TEST(MihomoExceptions, HealthFailuresKeepMessageAndRecoverability) {
  const ConnectionHealthException takenOver = ConnectionHealthException::systemProxyTakenOver();
  EXPECT_FALSE(takenOver.recoverable());
  EXPECT_STREQ(takenOver.what(), "系统代理已被其他程序修改，请关闭冲突的代理后重新连接");

  // An egress failure is caught as a health failure and is always recoverable.
  try {
    throw ConnectionEgressException();
  } catch (const ConnectionHealthException& e) {
    EXPECT_TRUE(e.recoverable());
    EXPECT_EQ(e.message(), QStringLiteral("代理出口检测失败"));
  }
}

}  // namespace
}  // namespace zelk
