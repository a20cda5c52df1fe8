/*
 * Turns the text of the installation's settings into checked values for a run. Numbers are parsed
 * from trimmed text and tested against a range, and a setting that fails either step takes its
 * default, so a caller gets a usable value and no error. Times come back in milliseconds even
 * where the setting is in seconds.
 */
#include "app/run_settings.h"

#include "engine/server_reply.h"
#include "platform/settings.h"

namespace kx {
namespace {

constexpr int kDefaultRunLockWaitSeconds = 10;

QString posSetting(const QString& key, const QString& fallback) {
    return settings().read(QStringLiteral("POS"), QStringLiteral("POS"), key, fallback);
}

// A share in percent from the setting `key`: `fallback` unless it is a number from 0 to
// `most`.
double percentSetting(const QString& key, double fallback, double most) {
    bool ok = false;
    // The empty fallback does not parse, so an unset key leaves `ok` false and ends at the
    // caller's default. A NaN fails the range test too.
    const double value = posSetting(key, QString()).trimmed().toDouble(&ok);
    return ok && value >= 0 && value <= most ? value : fallback;
}

}  // namespace

int runLockWaitMs() {
    const QString text =
        posSetting(QStringLiteral("LockWaitSeconds"), QString::number(kDefaultRunLockWaitSeconds));
    bool ok = false;
    // The decimal mark is a point whatever the locale: "2.5" gives 2500 ms, "2,5" the default
    // 10000. "nan" does parse, hence the test !(seconds >= 0).
    const double seconds = text.trimmed().toDouble(&ok);
    // An hour at most; a value that is not a number of seconds is the default.
    if (!ok || !(seconds >= 0) || seconds > 3600) return kDefaultRunLockWaitSeconds * 1000;
    return static_cast<int>(seconds * 1000);
}

int runCommitIntervalMs() {
    const QString text = posSetting(QStringLiteral("CommitMilliseconds"), QString());
    bool ok = false;
    // Whole milliseconds only: "2.5" is no int and gives the default.
    const int ms = text.trimmed().toInt(&ok);
    return ok && ms >= 0 && ms <= 1000 ? ms : kDefaultCommitIntervalMs;
}

double guardChangePercent() {
    return percentSetting(QStringLiteral("GuardChangePercent"), kDefaultGuardChangePercent, 1000);
}

double guardUnreadPercent() {
    return percentSetting(QStringLiteral("GuardUnreadPercent"), kDefaultGuardUnreadPercent, 100);
}

int keepReportsDays() {
    bool ok = false;
    const int days = posSetting(QStringLiteral("KeepReportsDays"), QString()).trimmed().toInt(&ok);
    // Up to a hundred years.
    return ok && days >= 0 && days <= 36500 ? days : kDefaultKeepReportsDays;
}

int serverReplyMs() {
    const QString text = posSetting(QStringLiteral("ServerReplySeconds"), QString());
    bool ok = false;
    const double seconds = text.trimmed().toDouble(&ok);
    // Zero is refused here, unlike for the lock wait.
    if (!ok || !(seconds > 0) || seconds > 3600) return kDefaultServerReplyMs;
    return static_cast<int>(seconds * 1000);
}

SettleTimes priceListSettleTimes() {
    const QString text = posSetting(QStringLiteral("PriceListSettleSeconds"), QString());
    bool ok = false;
    const double seconds = text.trimmed().toDouble(&ok);
    SettleTimes times;
    // Up to a minute; the wait is at most three times that.
    if (ok && seconds >= 0 && seconds <= 60) {
        // "2" gives 2000 ms of quiet and a limit of 6000 ms.
        times.quiet = std::chrono::milliseconds(static_cast<int>(seconds * 1000));
        times.atMost = 3 * times.quiet;
    }
    return times;
}

InstallationSettings installationSettings() {
    InstallationSettings s;
    s.dictionaryFolder =
        posSetting(QStringLiteral("DDFPath"), QString::fromLatin1(kDefaultDictionaryFolder));
    s.dataFolder = posSetting(QStringLiteral("Path"), QString::fromLatin1(kDefaultDataFolder));
    s.markupMode = posSetting(QStringLiteral("Busname"), QString()) == QLatin1String("M & T Boots");
    return s;
}

}  // namespace kx
