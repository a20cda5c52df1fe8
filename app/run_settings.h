#pragma once
// The settings a run reads from POS.ini: section "POS" for its waits, its guards and how
// long reports are kept, and the installation (dictionary folder, data folder, markup
// mode). A value that cannot be read as the setting wants is its default. No widgets.

#include <QString>

#include "app/price_list.h"

namespace kx {

// Settings of section "POS" that the run reads: how long it waits for the inventory's
// lock ("LockWaitSeconds", 10 s unless set) and how long a fresh price list must stand
// ("PriceListSettleSeconds", 1 s).
int runLockWaitMs();
// How long the run's writes are gathered before a commit ("CommitMilliseconds", 5 ms
// unless set; 0 commits after every price record, at most 1000).
int runCommitIntervalMs();
inline constexpr int kDefaultCommitIntervalMs = 5;
// How long a round trip to a server holding the inventory may wait for its answer
// ("ServerReplySeconds", server_reply.h's default unless set; at most an hour).
int serverReplyMs();
SettleTimes priceListSettleTimes();
// The guards of a run, settings of section "POS": a cost or price that moves by more
// than "GuardChangePercent" of its old value is flagged (50 unless set; 0 flags no such
// move); an unattended run stops at a list whose lines could not be read for more than
// "GuardUnreadPercent" of them (10 unless set; 100 lets every list through). A value that
// is not a number from 0 to 100 (or to 1000 for a change) is the default.
double guardChangePercent();
double guardUnreadPercent();
inline constexpr double kDefaultGuardChangePercent = 50;
inline constexpr double kDefaultGuardUnreadPercent = 10;
// How many days a data folder's Reports keep a run's report ("KeepReportsDays", 90
// unless set; 0 keeps every report).
int keepReportsDays();
inline constexpr int kDefaultKeepReportsDays = 90;
inline constexpr const char* kDefaultDictionaryFolder = "C:\\Kestrix\\";
inline constexpr const char* kDefaultDataFolder = "C:\\Kestrix\\Data\\";

// The settings' view of the installation: dictionary folder ("DDFPath"), data folder
// ("Path"), markup mode ("Busname").
struct InstallationSettings {
    QString dictionaryFolder;
    QString dataFolder;
    bool markupMode = false;
};
InstallationSettings installationSettings();

}  // namespace kx
