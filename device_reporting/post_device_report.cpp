#include "device_reporting/post_device_report.h"

#include <memory>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include "core/base/shared_result.h"

namespace zelk {

namespace {
const char* const kRequestFailed = "Device activity request failed";
const char* const kInvalidResponse = "Invalid device response";
}  // namespace

QCoro::Task<> postDeviceReport(QUrl uri, nlohmann::ordered_json payload, Clock& clock,
                               DeviceReportLimits limits) {
  struct Flight {
    SharedResult<> done;
    QByteArray body;
    bool timedOut = false;
    bool tooLarge = false;
    std::unique_ptr<Timer> timer;
  };
  // A client per report: its connections end with it.
  auto network = std::make_unique<QNetworkAccessManager>();
  network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  QNetworkRequest request(uri);
  request.setRawHeader("Content-Type", "application/json; charset=utf-8");
  request.setRawHeader("accept", "application/json");
  QNetworkReply* reply = network->post(request, QByteArray::fromStdString(payload.dump()));
  QPointer<QNetworkReply> guard(reply);

  auto flight = std::make_shared<Flight>();
  flight->timer = clock.createTimer();
  std::weak_ptr<Flight> weak = flight;
  auto arm = [weak, guard](Millis limit) {
    auto f = weak.lock();
    if (!f || f->done.isDone()) return;
    f->timer->start(limit, false, [weak, guard] {
      if (auto f = weak.lock()) {
        f->timedOut = true;
        if (guard) guard->abort();
      }
    });
  };
  arm(limits.connect);
  QObject::connect(reply, &QNetworkReply::requestSent, reply, [arm, limits] { arm(limits.head); });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [arm, limits] { arm(limits.chunk); });
  QObject::connect(reply, &QNetworkReply::readyRead, reply, [weak, guard, arm, limits] {
    auto f = weak.lock();
    if (!f || !guard) return;
    f->body += guard->readAll();
    if (f->body.size() > limits.maxBodyBytes) {
      f->tooLarge = true;
      guard->abort();
      return;
    }
    arm(limits.chunk);
  });
  QObject::connect(reply, &QNetworkReply::finished, reply, [weak, guard] {
    auto f = weak.lock();
    if (!f || !guard) return;
    f->timer->stop();
    if (!f->tooLarge && guard->isOpen()) f->body += guard->readAll();
    f->done.complete();
  });
  QObject::connect(reply, &QObject::destroyed, [weak] {
    if (auto f = weak.lock()) f->done.complete();
  });

  co_await flight->done;
  const QVariant status = guard ? guard->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
  const bool transportFailed = !guard || (guard->error() != QNetworkReply::NoError && !status.isValid()) ||
                               (guard->error() != QNetworkReply::NoError && guard->error() < 200);
  const bool tooLarge = flight->tooLarge || flight->body.size() > limits.maxBodyBytes;
  const QByteArray body = flight->body;
  const bool timedOut = flight->timedOut;
  network.reset();  // closes the client and its connections in every case

  if (tooLarge) throw DeviceReportError(kInvalidResponse);
  if (timedOut || transportFailed) throw DeviceReportError(kRequestFailed);
  const int code = status.toInt();
  if (code < 200 || code > 299) throw DeviceReportError(kRequestFailed);
  const nlohmann::json decoded = nlohmann::json::parse(body.constData(), body.constData() + body.size());
  if (!decoded.is_object()) throw DeviceReportError("Device response is not a JSON object");
  auto it = decoded.find("code");
  if (it == decoded.end() || !it->is_number() || it->get<double>() != 0)
    throw DeviceReportError(kRequestFailed);
}

}  // namespace zelk
