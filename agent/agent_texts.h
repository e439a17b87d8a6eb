#pragma once

#include <QMap>
#include <QString>

// The agent's own texts: log lines, window texts and the prefixes of failure lines.
namespace km::agent_texts {

// Start-up and end.
inline const QString kStarting = QStringLiteral("Letöltő indul");
inline const QString kExiting = QStringLiteral("Letöltő kilép");
inline const QString kRunSeparator = QStringLiteral("**************************");
inline const QString kFolderCreated = QStringLiteral("Könyvtár létrehozva - ");

// Commands and the install permission.
inline const QString kPass = QStringLiteral("Passz");
inline const QString kRequestingPermission = QStringLiteral("Telepítési engedély kérése...");
inline const QString kNoUpdate = QStringLiteral("Nincs új verzió");
inline const QString kPermissionGiven = QStringLiteral("Engedély megadva");
inline const QString kNoProductFolderLabel = QStringLiteral(
    "Ezen a gépen nincs elérhető KorMalva Könyvtár! Telepítés elutasítva. Beszéljen egy "
    "informatikussal, vagy hívja fel a Halvorix KFt munkatársát.");
inline const QString kProductInUseLabel =
    QStringLiteral("Jelenleg valaki használja a KorMalva programot. Mindenki lépjen ki, ha ez meg "
                   "történt a 'Telepítés indítása' gomb elérhetővé válik.");
inline const QString kProductFreeLabel =
    QStringLiteral("Jelenleg senki nem használja a KorMalva programot. A telepítés során senki "
                   "sem léphet be! Nyomja meg a 'Telepítés indítása' gombot.");
inline const QString kOtherInstallLabel = QStringLiteral(
    "Egy másik gépről vagy felhasználótól éppen KorMalva telepítés folyik. Ha befejeződött, a "
    "'Telepítés indítása' gomb elérhetővé válik.");
inline const QString kDesignLabel =
    QStringLiteral("Jelenleg senki nem használja a KorMalva programot. A telepítés során senki "
                   "sem léphet be! Nyomja meg a ''Telepítés indítása'' gombot.");
inline const QString kStartButton = QStringLiteral("Telepítés indítása");

// Downloads.
inline const QString kCheckStarting = QStringLiteral("Verzió ellenörzés indul");
inline const QString kCheckFinished = QStringLiteral("Verzió ellenörzés vége");
inline const QString kDescriptorFailed = QStringLiteral("Hiba a Verzio.txt letöltése közben: ");
inline const QString kProductDownloadFailed =
    QStringLiteral("Hiba az új verzió letöltése közben: ");
inline const QString kAgentFetchFailed = QStringLiteral("Letöltő letöltése hibát okozott: ");
inline const QString kWatcherFetchFailed = QStringLiteral("A figyelő letöltése hibát okozott: ");
inline const QString kTransferStarting = QStringLiteral("letöltés indul - ");
inline const QString kTransferFinished = QStringLiteral("letöltés vége - ");
// "letöltés folytatódik - <document> (<bytes> bájt már megvan)"
inline const QString kTransferResuming =
    QStringLiteral("letöltés folytatódik - %1 (%2 bájt már megvan)");
// + the path: something other than a regular file stood at a name of the agent's own.
inline const QString kForeignEntryRemoved = QStringLiteral(
    "Nem közönséges fájl állt a letöltő saját nevén, törölve, a munka újrakezdődik: ");
// The file's validators beside the cached descriptor, in the archive folder.
inline const QString kKeptValidatorsFileName = QStringLiteral("Verzio.txt.jel");
// kMissingDownloadFolderStart + folder + kMissingDownloadFolderMiddle + archive folder +
// kMissingDownloadFolderEnd
inline const QString kMissingDownloadFolderStart = QStringLiteral("A ");
inline const QString kMissingDownloadFolderMiddle =
    QStringLiteral(" könyvtár nem létezik a letöltés a ");
inline const QString kMissingDownloadFolderEnd = QStringLiteral(" könyvtárba megy");
inline const QString kRefusedName =
    QStringLiteral("A Verzio.txt olyan nevet ad, amely nem egyetlen mappa- vagy fájlnév: ");
inline const QString kOtherRunActive = QStringLiteral(
    "Egy másik letöltés vagy csomagolás még folyamatban van, a kérés most nem teljesíthető");
// .arg(the text): the standard conversion error of a number setting.
inline const QString kNotAnInteger = QStringLiteral("'%1' is not a valid integer value");
inline const QString kBaseAddressInvalid =
    QStringLiteral("A frissítési cím nem \"http://\" kezdetű vagy nem \"/\" végű: ");
inline const QString kNoMakerKey = QStringLiteral(
    "Nincs beállítva a kiadó nyilvános kulcsa (KMkiado.pub), a letöltött fájl nem ellenőrizhető");
inline const QString kMakerKeyUnreadable =
    QStringLiteral("A kiadó nyilvános kulcsa nem olvasható: %1 (%2)");
inline const QString kMakerKeyDamaged = QStringLiteral("Hibás a kiadó nyilvános kulcsa: %1");
inline const QString kBuiltInKeyDamaged = QStringLiteral("Hibás a programba épített kiadói kulcs");
inline const QString kSignatureDownloadFailed = QStringLiteral("Az aláírás nem tölthető le: ");
inline const QString kTransferAborted =
    QStringLiteral("A letöltés megszakítva, mert a letöltő program bezárul");
// Why a transfer failed, for the codes of the HTTP library.
inline const QString kHostUnknown = QStringLiteral("A szerver neve nem oldható fel");
inline const QString kProxyUnknown = QStringLiteral("A proxy neve nem oldható fel");
inline const QString kNoConnection =
    QStringLiteral("A szerver nem érhető el: a kapcsolat nem jött létre");
inline const QString kTimedOut =
    QStringLiteral("A szerver túl lassan válaszol: a letöltés időtúllépés miatt megszakadt");
inline const QString kConnectionLost = QStringLiteral("A kapcsolat a szerverrel megszakadt");
inline const QString kNoAnswer = QStringLiteral("A szerver nem küldött választ");
inline const QString kMalformedAnswer = QStringLiteral("A szerver válasza hibás formájú");
inline const QString kAddressNotHttp =
    QStringLiteral("A cím nem \"http://\" kezdetű vagy hibás formájú");
inline const QString kProxyFailed = QStringLiteral("A proxy nem továbbította a kérést");
// .arg(the library's code)
inline const QString kTransferFailed = QStringLiteral("A letöltés nem sikerült (hibakód: %1)");
inline const QString kTransferBusy = QStringLiteral("Egy másik letöltés még folyamatban van");
inline const QString kClientNotStarted = QStringLiteral("A HTTP kliens nem indítható");
// .arg(offset)
inline const QString kCannotResumeAt = QStringLiteral("A letöltés nem folytatható a %1. bájttól");
// .arg(offset).arg(file name)
inline const QString kCannotResumeFileAt =
    QStringLiteral("A letöltés nem folytatható a %1. bájttól: %2");
// .arg(limit)
inline const QString kAnswerTooLarge = QStringLiteral("A válasz túl nagy (legfeljebb %1 bájt)");
// .arg(path)
inline const QString kFileAlreadyClosed = QStringLiteral("A fájl már le van zárva: %1");
// .arg(signed size).arg(file name)
inline const QString kLongerThanSigned =
    QStringLiteral("A letöltés hosszabb az aláírt %1 bájtnál: %2");
// .arg(the file the record names).arg(the file expected)
inline const QString kRecordOfOtherFile = QStringLiteral("Az aláírás más fájlé (%1, várt: %2)");
// .arg(offered release).arg(highest accepted release)
inline const QString kOlderRelease =
    QStringLiteral("A Verzio.txt régebbi kiadás (%1), mint az itt már elfogadott (%2)");
// .arg(expiry).arg(this machine's time), both local
inline const QString kDescriptorExpired =
    QStringLiteral("A Verzio.txt aláírása lejárt: lejárat %1, a gép ideje most %2 (ha a gép "
                   "órája rosszul jár, állítsa be)");
// .arg(what the file holds).arg(the cached record's release number)
inline const QString kReleaseFileRepaired = QStringLiteral(
    "A Kiadasszam.txt sérült (\"%1\"), a Verzio.txt.sig kiadásszámával újraírva: %2");
// .arg(what the file holds)
inline const QString kReleaseFileDamaged = QStringLiteral(
    "A Kiadasszam.txt sérült (\"%1\"), és nincs elfogadott Verzio.txt.sig, amelyből újraírható");
inline const QString kNoAcceptedDescriptor =
    QStringLiteral("Nincs elfogadott, aláírt Verzio.txt: előbb verzió ellenőrzés kell");

// Backup and install.
inline const QString kNoBackup = QStringLiteral("Nincs előző KorMalva verzió mentés.");
inline const QString kBackingUp = QStringLiteral("Előző KorMalva verzió mentése.");
inline const QString kNoProductFolderLine = QStringLiteral("Nincs kormalva könyvtar!");
inline const QString kBackupNotCreated = QStringLiteral("A mentés nem hozható létre: %1 (%2)");
inline const QString kBackupNotNamed = QStringLiteral("A mentés nem nevezhető el: %1 (%2)");
inline const QString kBackupFailed =
    QStringLiteral("Hiba a Kormalva könvtárat nem sikerült lementeni: ");
inline const QString kZipOpenFailed = QStringLiteral("Hiba a Zip file megnyitása közben: ");
inline const QString kZipDamaged = QStringLiteral("Hibás a Zip file!");
inline const QString kProductMissing = QStringLiteral("A cél könyvtárban nincs is Kormalva");
inline const QString kProductInUse = QStringLiteral("A KorMalvaet valaki használja");
inline const QString kUnpackFailed = QStringLiteral("Kormalva használatban van");
inline const QString kPreviousVersionRestored =
    QStringLiteral("Az előző KorMalva verzió visszaállítva, a Kormalva könyvtár változatlan");
inline const QString kRestoreFailed =
    QStringLiteral("Az előző KorMalva verzió visszaállítása nem sikerült: ");
inline const QString kInterruptedInstallUndone = QStringLiteral(
    "Egy megszakadt telepítés visszavonva, az előző KorMalva verzió visszaállítva: ");
inline const QString kInterruptedInstallFinished =
    QStringLiteral("Egy megszakadt telepítés befejezve, az új KorMalva verzió a helyén van: ");
// + "<host>, <pid>" of the other agent.
inline const QString kOtherInstallLeftAlone = QStringLiteral(
    "Egy másik helyről éppen KorMalva telepítés folyik, a telepítési naplóját nem bántjuk: ");
inline const QString kOtherInstallRefused = QStringLiteral(
    "Egy másik helyről éppen KorMalva telepítés folyik, ez a telepítés most nem indul: ");
inline const QString kOtherInstallNoBackup = QStringLiteral(
    "Egy másik helyről éppen KorMalva telepítés folyik, előző verzió mentés most nem készül: ");
inline const QString kInstallLockFailed = QStringLiteral("A telepítési zár nem vehető fel: ");
// Who holds the install lock: .arg(host).arg(account).arg(pid).arg(since), for the window and
// the log line after the lines above.
inline const QString kHolderDetails =
    QStringLiteral("gép: %1, felhasználó: %2, folyamat: %3, kezdete: %4");
inline const QString kHolderUnknown = QStringLiteral("ismeretlen");
inline const QString kHolderLine = QStringLiteral("A telepítési zárat tartja: ");
// .arg(holder details)
inline const QString kOtherInstallHeldLabel =
    QStringLiteral("Egy másik gépről vagy felhasználótól éppen KorMalva telepítés folyik (%1). Ha "
                   "befejeződött, a 'Telepítés indítása' gomb elérhetővé válik.");
// A holder of another computer whose record beats for longer than the stale limit: a long
// install, or a record kept alive by hand. .arg(holder details)
inline const QString kOtherInstallLongLabel = QStringLiteral(
    "Egy másik gépről vagy felhasználótól már régóta KorMalva telepítés folyik (%1). Ha azon a "
    "gépen nem fut telepítés, a rendszergazda törölje a Kormalva/.telepites/zar fájlt (lásd a "
    "README-t).");
inline const QString kLongHoldAdvice = QStringLiteral(
    "A zár tulajdonosa már régóta jelez; ha azon a gépen nem fut telepítés, a rendszergazda "
    "törölje a Kormalva/.telepites/zar fájlt");
// .arg(the lock's error)
inline const QString kLockUnusableLabel = QStringLiteral(
    "A telepítési zár nem használható: %1. A rendszergazda adja meg a KorMalva csoportjának az "
    "olvasási és írási jogot a Kormalva/.telepites/zar fájlra, vagy törölje azt; addig a "
    "telepítés nem indítható.");
inline const QString kLockUnusableAdvice =
    QStringLiteral("A rendszergazda adja meg a KorMalva csoportjának az olvasási és írási jogot a "
                   "Kormalva/.telepites/zar fájlra, vagy törölje azt");
// + holder details: the lock was taken over while this agent was stopped past the stale
// limit; it stopped without touching anything more.
inline const QString kInstallTakenOver = QStringLiteral(
    "A KorMalva telepítést közben egy másik gép vagy felhasználó vette át, ez a telepítés "
    "leállt, és a Kormalva könyvtárhoz többé nem nyúl. A zárat most tartja: ");
inline const QString kInterruptedInstallStuck =
    QStringLiteral("Egy megszakadt telepítés rendbetétele nem sikerült: ");
inline const QString kUnpacked = QStringLiteral("Kicsomagolás sikerült: ");
inline const QString kInstallFinished = QStringLiteral("Telepítés sikeresen befejeződött");
// Beside the lines above: the file and the system's reason of a failed install.
inline const QString kFailureCause = QStringLiteral("A hiba oka: ");
inline const QString kCleanUpLater = QStringLiteral(
    "Az új KorMalva verzió a helyén van, a régi fájlok eltávolítása a következő indításkor "
    "fejeződik be: ");
inline const QString kDownloadOnlyLabel =
    QStringLiteral("A Kormalva Program új verziójának letöltés. ");
inline const QString kDownloadOnlyWhere =
    QStringLiteral(" Az új verzió összecsomagolt (Zippelt) fálját a: ");
inline const QString kDownloadOnlyNameStart = QStringLiteral("\n\r'");
inline const QString kDownloadOnlyNameEnd = QStringLiteral("' néven találja meg.");
inline const QString kDownloadFinished = QStringLiteral("Letöltés sikeresen befejeződött");

// The install journal: its failures ("<what>: <path> (<reason>)") and its names on disk.
inline const QString kJournalFailure = QStringLiteral("%1: %2 (%3)");
inline const QString kJournalNotWritable = QStringLiteral("A telepítési napló nem írható");
inline const QString kJournalNotCreated = QStringLiteral("A telepítési napló nem hozható létre");
inline const QString kJournalUnsettled =
    QStringLiteral("Egy korábbi telepítés naplója még rendezetlen: %1");
inline const QString kJournalUnreadable =
    QStringLiteral("A telepítési napló nem olvasható: %1 (%2)");
inline const QString kJournalDamaged = QStringLiteral("Hibás a telepítési napló: %1");
inline const QString kNotRemovable = QStringLiteral("Nem törölhető");
inline const QString kStagedUnreadable = QStringLiteral("A kicsomagolt fájlok nem olvashatók");
inline const QString kStagedFileUnreadable = QStringLiteral("A kicsomagolt fájl nem olvasható");
inline const QString kFileWhereFolder = QStringLiteral("A mappa helyén fájl áll");
inline const QString kFolderWhereFile = QStringLiteral("A fájl helyén mappa áll");
inline const QString kFolderNotCreated = QStringLiteral("A mappa nem hozható létre");
inline const QString kFileNotReplaceable = QStringLiteral("A fájl nem cserélhető");
inline const QString kOldFileNotAside = QStringLiteral("A régi fájl nem tehető félre");
inline const QString kNewFileNotPlaced = QStringLiteral("Az új fájl nem tehető a helyére");
inline const QString kNewFileNotRemoved = QStringLiteral("Az új fájl nem törölhető");
inline const QString kOldFileNotBack = QStringLiteral("A régi fájl nem tehető vissza");
inline const QString kLinkRefused =
    QStringLiteral("A Kormalva könyvtárban hivatkozás (link) áll, a telepítés nem követi");
inline const QString kNewFileNotFlushed = QStringLiteral("Az új fájl nem írható ki a lemezre");
inline const QString kHiddenFolderRefused =
    QStringLiteral("A Kormalva könyvtár rejtett telepítési mappájába nem telepíthető");
// ".Kormalva.telepites" beside "Kormalva", holding the staged version ("uj"), the replaced
// files ("regi"), the plan ("naplo", ended by a "vege" line) and the mark of a whole new
// version ("kesz").
inline const QString kJournalFolderSuffix = QStringLiteral(".telepites");
inline constexpr const char* kJournalStagingName = "uj";
inline constexpr const char* kJournalKeptName = "regi";
inline constexpr const char* kJournalPlanName = "naplo";
inline constexpr const char* kJournalDoneName = "kesz";
inline constexpr const char* kJournalPlanEnd = "vege";
// The generation of the install lock's owner that runs the journal.
inline constexpr const char* kJournalGenerationName = "generacio";
inline const QString kJournalTakenOver =
    QStringLiteral("A telepítést egy másik hely vette át, a napló már nem ezé a futásé: %1");
// The steps the journal's hook is told of.
inline const QString kJournalStepSwap = QStringLiteral("swap");
inline const QString kJournalStepCleanup = QStringLiteral("cleanup");
// The install lock's step between judging its record and claiming it.
inline const QString kLockStep = QStringLiteral("lock");

// Deltas: a release built from the installed version and a small download.
// .arg(from version).arg(new version).arg(bytes fetched).arg(bytes of the full archive)
//     .arg(bytes saved)
inline const QString kDeltaUsed = QStringLiteral(
    "Különbségfájl használva (%1 -> %2): %3 bájt letöltve a teljes csomag %4 bájtja helyett, "
    "%5 bájt megtakarítva");
inline const QString kDeltaFallback =
    QStringLiteral("A különbségfájl nem használható, a teljes csomag következik: ");
inline const QString kDeltaFileChanged = QStringLiteral("a telepített fájl helyben módosult: ");
inline const QString kDeltaFileUnreadable =
    QStringLiteral("a telepített fájl hiányzik vagy nem olvasható: ");
inline const QString kDeltaBuiltFileWrong =
    QStringLiteral("az előállított fájl eltér az aláírt jegyzéktől: ");
inline const QString kDeltaFileNotCovered =
    QStringLiteral("a különbségfájl nem ad meg minden fájlt: ");
inline const QString kDeltaIndexUnavailable =
    QStringLiteral("a különbségfájlok jegyzéke nem tölthető le: ");
// A release without deltas: nothing went wrong.
inline const QString kDeltaNoneOffered =
    QStringLiteral("A kiadás nem kínál különbségfájlt, a teljes csomag töltődik le");
inline const QString kDeltaRecordWrong =
    QStringLiteral("a különbségfájl jegyzéke eltér attól, amit az aláírt index megnevez");
inline const QString kDeltaTreeChanged = QStringLiteral(
    "a telepített mappa tartalma eltér attól a verziótól, amelyből a különbségfájl készült");
inline const QString kDeltaTreeAfterWrong =
    QStringLiteral("a különbségfájlból előálló verzió eltér az aláírt jegyzéktől");
inline const QString kDeltaOtherRelease =
    QStringLiteral("a különbségfájlok aláírása nem az elfogadott Verzio.txt kiadásáé");
inline const QString kDeltaNoneFromInstalled =
    QStringLiteral("nincs különbségfájl a telepített verzióról: ");
inline const QString kDeltaStagingFailed =
    QStringLiteral("az új verzió nem állítható elő a telepítési mappában: ");

// Watcher replacement.
inline const QString kWatcherDidNotExit = QStringLiteral(
    "A figyelő program cserélje nem sikerült. A figyelő program nem lépet ki időben.");
inline const QString kWatcherCopyFailed =
    QStringLiteral("A figyelő program cserélűje nem sikerült");
inline const QString kWatcherStartFailed =
    QStringLiteral("A figyelő program indítása nem sikerült: ");

// A server's answer in this program's words: its status by the code and our phrase for it
// (the server's own reason phrase is never shown), a refused header by its name.
inline const QMap<int, QString> kStatusPhrases = {
    {300, QStringLiteral("Több választás")},
    {301, QStringLiteral("Véglegesen áthelyezve")},
    {302, QStringLiteral("Ideiglenesen áthelyezve")},
    {303, QStringLiteral("Máshol található")},
    {304, QStringLiteral("Nem módosult")},
    {307, QStringLiteral("Ideiglenesen áthelyezve")},
    {308, QStringLiteral("Véglegesen áthelyezve")},
    {400, QStringLiteral("Hibás kérés")},
    {401, QStringLiteral("Azonosítás szükséges")},
    {403, QStringLiteral("Hozzáférés megtagadva")},
    {404, QStringLiteral("Nem található")},
    {405, QStringLiteral("A kérés módja nem engedélyezett")},
    {407, QStringLiteral("A proxy azonosítást kér")},
    {408, QStringLiteral("A kérés ideje lejárt")},
    {410, QStringLiteral("Véglegesen eltávolítva")},
    {416, QStringLiteral("A kért rész nem elérhető")},
    {429, QStringLiteral("Túl sok kérés")},
    {500, QStringLiteral("Belső szerverhiba")},
    {501, QStringLiteral("Nem támogatott kérés")},
    {502, QStringLiteral("Hibás átjáró")},
    {503, QStringLiteral("A szolgáltatás nem érhető el")},
    {504, QStringLiteral("Az átjáró ideje lejárt")},
};
inline const QString kStatusUnknown = QStringLiteral("ismeretlen");
inline const QString kWrongPartSent =
    QStringLiteral("A szerver nem a kért részt küldte (Content-Range)");
inline const QString kEncodedAnswer =
    QStringLiteral("A szerver kódolt választ küldött (Content-Encoding)");

// The maker's rollout. .arg(version).arg(percentage)
inline const QString kRolloutLater =
    QStringLiteral("Az új verzió (%1) később éri el ezt a KorMalva könyvtárat: a kiadó most a "
                   "könyvtárak %2%-ának adja");
// .arg(version)
inline const QString kRolloutHalted =
    QStringLiteral("A kiadó leállította az új verzió (%1) terjesztését: a telepítés nem indul");
inline const QString kRolloutCheckFailed =
    QStringLiteral("A fokozatos kiadás ellenőrzése nem sikerült, a telepítés nem indul: ");
// .arg(offered number).arg(highest accepted number)
inline const QString kOlderRollout = QStringLiteral(
    "A Verzio.bevezetes.sig régebbi (%1. bevezetés), mint az itt már elfogadott (%2.)");
// .arg(expiry).arg(this machine's time), both local
inline const QString kRolloutExpired =
    QStringLiteral("A Verzio.bevezetes.sig aláírása lejárt: lejárat %1, a gép ideje most %2 "
                   "(ha a gép órája rosszul jár, állítsa be)");
// .arg(version)
inline const QString kRolloutRecordGone = QStringLiteral(
    "A szerveren nincs a verzióhoz (%1) tartozó Verzio.bevezetes.sig, pedig már volt");
// .arg(path)
inline const QString kRolloutIdentityDamaged =
    QStringLiteral("A KorMalva könyvtár azonosítója sérült, újat készítek: %1");
// .arg(path)
inline const QString kRolloutIdentityUnavailable =
    QStringLiteral("A KorMalva könyvtár azonosítója nem készíthető el: %1");
// The User-Agent: "KMletolto/<agent version> KorMalva/<installed version>".
inline const QString kUserAgentProgram = QStringLiteral("KMletolto");
inline const QString kUserAgentProduct = QStringLiteral("KorMalva");
// No product folder, or its descriptor names no version: the word kmkiado report reads.
inline const QString kUserAgentUnknownVersion = QStringLiteral("xxx");
// An administrator's restore of the product folder from one of its backups.
// .arg(backup path).arg(version): the backup passed its test; the start button restores it.
inline const QString kRestoreRequested =
    QStringLiteral("Visszaállítás kérése a mentésből: %1 (KorMalva %2). A 'Telepítés indítása' "
                   "gomb indítja, ha senki sem használja a KorMalva programot");
// + the reason: nothing was touched.
inline const QString kRestoreRefused = QStringLiteral("A mentés nem állítható vissza: ");
// On the command line when an agent already runs for this account.
inline const QString kRestoreAgentRunning =
    QStringLiteral("A KorMalva telepítő már fut ennél a felhasználónál: zárja be az ablakát, "
                   "majd indítsa újra a visszaállítást");
// .arg(version).arg(backup path)
inline const QString kRestoreFinished =
    QStringLiteral("A KorMalva %1 verziója visszaállítva a mentésből: %2");
inline const QString kRestoreNothingNamed = QStringLiteral(
    "nincs megadva a mentés (a parancs: KMletolto Visszaallitas <verzió vagy mentésfájl>)");
// .arg(version).arg(backup folder)
inline const QString kRestoreNoBackupOfVersion =
    QStringLiteral("a %1 verzióról nincs mentés ebben a mappában: %2");
// .arg(path).arg(the system's reason)
inline const QString kRestoreBackupUnreadable =
    QStringLiteral("a mentés nem nyitható meg: %1 (%2)");
inline const QString kRestoreBackupNotFile =
    QStringLiteral("a mentés helyén hivatkozás (link), mappa vagy más nem közönséges fájl áll: %1");
inline const QString kRestoreBackupNotZip = QStringLiteral("a mentés nem ZIP fájl: %1");
// .arg(path).arg(what is wrong)
inline const QString kRestoreBackupDamaged = QStringLiteral("a mentés sérült: %1 (%2)");
inline const QString kRestoreUnsafeName =
    QStringLiteral("a Kormalva könyvtáron kívülre mutató név: ");
// .arg(path)
inline const QString kRestoreNotProductBackup = QStringLiteral(
    "a fájl nem a Kormalva könyvtár mentése (nincs benne sem Kormalva, sem Verzio.txt): %1");
// .arg(path).arg(version of the name).arg(version inside)
inline const QString kRestoreVersionMismatch =
    QStringLiteral("a mentés neve a %2 verziót adja, a benne lévő Verzio.txt a(z) %3 verziót: %1");

} // namespace km::agent_texts
