#include "platform/posix/file_proxy_settings.h"

#include <stdexcept>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "core/base/text.h"

namespace zelk {

namespace {

using nlohmann::ordered_json;

ordered_json load(const QString& path) {
  QFile file(path);
  if (!file.exists()) return ordered_json::object();
  if (!file.open(QIODevice::ReadOnly)) {
    throw std::runtime_error("cannot read " + toUtf8(path) + ": " + toUtf8(file.errorString()));
  }
  ordered_json values = ordered_json::parse(file.readAll().toStdString(), nullptr, false);
  // A damaged file holds nothing we could trust; the next write replaces it.
  if (values.is_discarded() || !values.is_object()) return ordered_json::object();
  return values;
}

// Creates the missing folders of `dir`, each private to the user; folders
// that already exist keep their mode.
void makePrivateFolders(const QString& dir) {
  QStringList missing;
  QFileInfo info(dir);
  while (!info.exists()) {
    missing.prepend(info.absoluteFilePath());
    const QString parent = info.absolutePath();
    if (parent == info.absoluteFilePath()) break;
    info = QFileInfo(parent);
  }
  for (const QString& folder : missing) {
    if (!QDir().mkdir(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner) &&
        !QFileInfo(folder).isDir()) {
      throw std::runtime_error("cannot create " + toUtf8(folder));
    }
  }
}

}  // namespace

FileProxySettings::FileProxySettings(QString path) : m_path(std::move(path)) {}

ProxySettingValue FileProxySettings::readNow(const QString& name) const {
  const ordered_json values = load(m_path);
  const auto it = values.find(toUtf8(name));
  return it == values.end() ? ProxySettingValue{} : fromJson(*it);
}

void FileProxySettings::writeNow(const QString& name, const ProxySettingValue& value) const {
  ordered_json values = load(m_path);
  if (isAbsent(value)) {
    if (!values.contains(toUtf8(name))) return;
    values.erase(toUtf8(name));
  } else {
    values[toUtf8(name)] = toJson(value);
  }
  makePrivateFolders(QFileInfo(m_path).absolutePath());
  QSaveFile file(m_path);
  if (!file.open(QIODevice::WriteOnly)) {
    throw std::runtime_error("cannot write " + toUtf8(m_path) + ": " + toUtf8(file.errorString()));
  }
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
  const std::string text = values.dump(2) + "\n";
  file.write(text.data(), static_cast<qint64>(text.size()));
  if (!file.commit()) {
    throw std::runtime_error("cannot write " + toUtf8(m_path) + ": " + toUtf8(file.errorString()));
  }
}

QCoro::Task<ProxySettingValue> FileProxySettings::read(QString name) { co_return readNow(name); }

QCoro::Task<> FileProxySettings::write(QString name, ProxySettingValue value) {
  writeNow(name, value);
  co_return;
}

}  // namespace zelk
