// One running instance per application and user: a later start hands its
// command line and working directory to the running one and ends.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QStringList>
#include <memory>

namespace ostrel::instance {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Role { Primary, HandedOver };

  // `key` names the instance (application identifier and user).
  explicit SingleInstance(QString key, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Hands over to a running instance, or becomes the running instance.
  Role claim(const QStringList& arguments, const QString& workingDirectory);

  // Stops being the running instance, so that a new start becomes one.
  void release();

  // The socket or pipe name used for `key`.
  static QString serverName(const QString& key);

 signals:
  void secondStart(const QStringList& arguments, const QString& workingDirectory);

 private:
  void onConnection();

  QString name_;
  std::unique_ptr<QLocalServer> server_;
};

// "app.ostrel.desktop-<user>".
QString instanceKey(const QString& appId);

}  // namespace ostrel::instance
