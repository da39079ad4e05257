#pragma once
// What the window's units share: the text conversions between Qt and the
// components, the log's time stamp, and the limits the window shows.

#include <QDateTime>
#include <QString>
#include <string>

namespace pellucast_window {

// The request client waits this long for a token, so for the sign-in.
constexpr int kSignInLimitSeconds = 60;
// The words of a payload's title and body a history row shows.
constexpr int kHeadlineChars = 40;

inline QString Q(const std::string& Text) {
  return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
}
inline std::string S(const QString& Text) { return Text.toUtf8().toStdString(); }
inline QString Now() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")); }

}  // namespace pellucast_window
