#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <vector>

#include <qcoro/qcorotask.h>
#include <QByteArray>
#include <QString>
#include <QUrl>

#include "core/base/clock.h"
#include "features/connect/services/outside_hosts.h"

namespace zelk {

enum class SpeedTestPhase { latency, download, upload, done };
QString phaseName(SpeedTestPhase phase);

struct SpeedTestProgress {
  SpeedTestPhase phase = SpeedTestPhase::latency;
  double downloadMbps = 0;
  double uploadMbps = 0;

  static SpeedTestProgress starting() { return {}; }
  bool operator==(const SpeedTestProgress&) const = default;
};

struct SpeedTestResult {
  double downloadMbps = 0;
  double uploadMbps = 0;
  std::int64_t latencyMs = 0;
};

// One public speed-test service: its paths and its download size unit. The
// origin is a setting; an endpoint without one fails at once.
struct SpeedTestEndpoint {
  QString name;
  QString latencyPath;
  QString downloadPath;
  QString uploadPath;
  QString sizeKey;
  std::int64_t sizeUnit = 1;
  QUrl origin;
};

// A failure of the exchange itself (status, answer shape, transport, time-out):
// it fails that endpoint, and the run goes on with the next one.
class SpeedTestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SpeedTestFailure {
  QString endpoint;
  SpeedTestPhase phase = SpeedTestPhase::latency;
  std::exception_ptr error;
  QString text() const;
};

class SpeedTestFailedException : public std::runtime_error {
 public:
  explicit SpeedTestFailedException(std::vector<SpeedTestFailure> failures);
  const std::vector<SpeedTestFailure>& failures() const { return m_failures; }

 private:
  std::vector<SpeedTestFailure> m_failures;
};

// The core's speed-test listener refused the connection: the core is gone.
class SpeedTestProxyUnavailableException : public std::runtime_error {
 public:
  SpeedTestProxyUnavailableException() : std::runtime_error("Speed test proxy unavailable") {}
};

// Time limits of a run (tests shorten them).
struct SpeedTestLimits {
  Millis step{30'000};           // each stage of a request, and each whole step
  Millis downloadWindow{8'000};  // how long the download body is read
  Millis progressEvery{200};
};

// Measures the current outlet through the running core's speed-test listener:
// latency, download and upload, trying the endpoints in order.
class SpeedTestService {
 public:
  using Limits = SpeedTestLimits;
  using OnProgress = std::function<void(const SpeedTestProgress&)>;

  // `password` signs in at the listener (the run's loopback password).
  SpeedTestService(int port, QString password, std::vector<SpeedTestEndpoint> endpoints,
                   Clock& clock = Clock::system(), Limits limits = {});

  // The two services in the order they are tried, on the configured origins.
  static std::vector<SpeedTestEndpoint> endpoints(const SpeedTestHosts& hosts);

  QCoro::Task<SpeedTestResult> run(OnProgress onProgress);

  // The bytes the measured download rate moves in 2 s, within 4096..1,500,000.
  static std::int64_t uploadSize(double downloadMbps);
  // Byte i is i mod 251.
  static QByteArray uploadPayload(std::int64_t size);

 private:
  QCoro::Task<SpeedTestResult> attempt(SpeedTestEndpoint endpoint, OnProgress onProgress,
                                       SpeedTestPhase* phase);

  int m_port;
  QString m_password;
  std::vector<SpeedTestEndpoint> m_endpoints;
  Clock& m_clock;
  Limits m_limits;
};

}  // namespace zelk
