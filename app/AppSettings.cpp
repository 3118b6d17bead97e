/*
 * Reads the YouTube address from the user's settings, giving the default address when none is
 * stored.
 */
#include "AppSettings.h"

#include <QSettings>

std::string AppSettings::youTubeAddress() {
    const QSettings settings(QStringLiteral("fisheye-unwrap"), QStringLiteral("fisheye-unwrap"));
    return settings.value(kYouTubeAddressKey, QString::fromLatin1(kDefaultYouTubeAddress)).toString().toStdString();
}
