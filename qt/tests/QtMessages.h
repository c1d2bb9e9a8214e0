// QtMessages.h - what the plugin says, in the logging category of its warnings, gathered for the
// tests of both Qt test programs (each installs CollectMessage in its main).
#ifndef TGA_QT_TESTS_MESSAGES_H
#define TGA_QT_TESTS_MESSAGES_H

#include <QMessageLogContext>
#include <QString>
#include <QStringList>

#include <cstring>

namespace tga_qt_test {

inline QStringList g_warnings;

inline void CollectMessage(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtDebugMsg && type != QtInfoMsg && context.category != nullptr &&
        std::strcmp(context.category, "tgafilter") == 0)
        g_warnings.append(message);
}

inline QStringList TakeWarnings()
{
    QStringList warnings = g_warnings;
    g_warnings.clear();
    return warnings;
}

} // namespace tga_qt_test

#endif
