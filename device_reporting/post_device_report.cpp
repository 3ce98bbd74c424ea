#include "device_reporting/post_device_report.h"

#include <memory>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include "core/api/response_body.h"

namespace zelk {

namespace {
const char* const kRequestFailed = "Device activity request failed";
const char* const kInvalidResponse = "Invalid device response";
}  // namespace

QCoro::Task<> postDeviceReport(QUrl uri, nlohmann::ordered_json payload, Clock& clock,
                               DeviceReportLimits limits) {
  // A client per report: its connections end with it.
  auto network = std::make_unique<QNetworkAccessManager>();
  network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  QNetworkRequest request(uri);
  request.setRawHeader("Content-Type", "application/json; charset=utf-8");
  request.setRawHeader("accept", "application/json");
  QNetworkReply* reply = network->post(request, QByteArray::fromStdString(payload.dump()));
  QPointer<QNetworkReply> guard(reply);
  std::shared_ptr<ResponseBody> answer = ResponseBody::read(reply, clock,
                                                            {.connect = limits.connect,
                                                             .head = limits.head,
                                                             .chunk = limits.chunk,
                                                             .maxBytes = limits.maxBodyBytes});

  auto answering = answer->done();
  co_await answering;
  const QVariant status = guard ? guard->attribute(QNetworkRequest::HttpStatusCodeAttribute) : QVariant();
  const bool transportFailed = !guard || (guard->error() != QNetworkReply::NoError && !status.isValid()) ||
                               (guard->error() != QNetworkReply::NoError && guard->error() < 200);
  const bool tooLarge = answer->tooLarge();
  const QByteArray body = answer->bytes();
  const bool timedOut = answer->timedOut();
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
