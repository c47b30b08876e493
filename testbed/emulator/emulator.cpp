// A Cryptoki module with the auxiliary unlock table, standing in for the token
// and its vendor module. State, faults and the call log are described in
// testbed/README.md.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "testbed/emulator/emulator_state.h"
#include "testbed/pin_hash.h"
#include "testbed/unlock_command.h"
#include "token/cryptoki.h"

// Only the two entry points marked with this are exported; every other call is reached through the
// tables they hand out.
#define LUMORA_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using emulator::EmulatorState;
using emulator::TokenSlot;

// Standard values the shared declarations do not carry.
constexpr CK_FLAGS kFlagRng = 0x00000001UL;
constexpr CK_FLAGS kFlagLoginRequired = 0x00000004UL;
constexpr CK_FLAGS kFlagUserPinInitialized = 0x00000008UL;
constexpr CK_RV kRvObjectHandleInvalid = 0x00000082UL;
constexpr CK_RV kRvSessionParallelNotSupported = 0x000000B4UL;
constexpr CK_RV kRvUserAlreadyLoggedIn = 0x00000100UL;
constexpr CK_RV kRvUserPinNotInitialized = 0x00000102UL;
constexpr CK_RV kRvUserTypeInvalid = 0x00000103UL;

// Vendor results, named after the status words a card gives for the same refusal.
constexpr CK_RV kRvCommandRefused = 0x80006982UL;         // wrong or stale unlock command
constexpr CK_RV kRvConditionsNotSatisfied = 0x80006985UL; // out of order

// The token's only object: FindObjects returns no other handle, and GetAttributeValue refuses any
// other.
constexpr CK_OBJECT_HANDLE kCertificateObject = 0x1001;
// GetTokenInfo reports these bounds, and UnlockPin enforces them on the new PIN; Login does not
// check the length.
constexpr CK_ULONG kMinPinLen = 4;
constexpr CK_ULONG kMaxPinLen = 64;

// What the token holds between calls but never writes to the state file.
struct SlotRuntime
{
    // X_GetChallenge and X_GetSessionKeys fill material, and haveChallenge and haveKeys say which
    // part is fresh. inBracket follows X_Begin and X_End. An accepted command sets
    // unlockAuthorised and a successful X_UnlockPin clears it. C_Login sets userLoggedIn, and it
    // is cleared when the slot's last session closes.
    unlock_material material{};
    bool haveChallenge = false;
    bool haveKeys = false;
    bool inBracket = false;
    bool unlockAuthorised = false;
    bool userLoggedIn = false;

    SlotRuntime() = default;
    SlotRuntime(const SlotRuntime&) = delete;
    SlotRuntime& operator=(const SlotRuntime&) = delete;
    ~SlotRuntime() { ForgetMaterial(); }

    // OPENSSL_cleanse wipes the bytes in a way the compiler may not drop, and clearing both flags
    // makes the next command need a fresh challenge and fresh keys.
    void ForgetMaterial()
    {
        OPENSSL_cleanse(&material, sizeof material);
        haveChallenge = false;
        haveKeys = false;
    }
};

// found and nextFound hold one search's results and how far FindObjects has paged through them.
struct Session
{
    CK_SLOT_ID slot = 0;
    bool findActive = false;
    std::vector<CK_OBJECT_HANDLE> found;
    std::size_t nextFound = 0;
};

// names collects every entry name in both tables and is handed to ParseState with each state text.
struct Tables
{
    CK_FUNCTION_LIST functions{};
    CK_AUX_FUNCTION_LIST aux{};
    std::set<std::string> names;
};
// Declared ahead of g_tables so that its initialiser can call it.
Tables BuildTables();

// Taken by every entry point through Run; the helpers below expect it to be held.
std::mutex g_mutex;
Tables g_tables = BuildTables();
EmulatorState g_state;
// g_stateLoaded, g_statePath and g_stateText let LoadState skip a reparse when neither the path
// nor the text has changed.
bool g_stateLoaded = false;
std::string g_statePath;
std::string g_stateText;
// How many more X_TransmitApdu calls are answered with XR_TRANSMIT_RETRY; each Adopt resets it
// from the state's transmitRetry.
unsigned long g_transmitRetryLeft = 0;
bool g_initialised = false;
std::map<CK_SLOT_ID, SlotRuntime> g_runtime;
std::map<CK_SESSION_HANDLE, Session> g_sessions;
// Handles start at 1 and only grow. C_Initialize clears the sessions but does not reset this, so a
// handle from before it stays invalid.
CK_SESSION_HANDLE g_nextSession = 1;

// ---- state file ---------------------------------------------------------

const char* StatePath()
{
    const char* path = std::getenv("LUMORA_EMULATOR_STATE");
    return path != nullptr && *path != '\0' ? path : nullptr;
}

std::string FolderOf(const std::string& path)
{
    // "/a/b.state" gives "/a", "/b.state" gives "/", and "b.state" gives ".".
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Adopts `state`, keeping sessions and per-slot runtime of the slots that remain.
void Adopt(EmulatorState&& state, const std::string& path, const std::string& text)
{
    // If runtime exists for slots 1 and 2 and the new state lists only slot 1, slot 2 loses its
    // runtime and its sessions. A slot that is still listed but now empty keeps both.
    g_state = std::move(state);
    g_statePath = path;
    g_stateText = text;
    g_stateLoaded = true;
    // Every adoption starts the retry answers again from the file's count.
    g_transmitRetryLeft = g_state.transmitRetry;
    for (auto it = g_runtime.begin(); it != g_runtime.end();)
        it = g_state.slots.count(it->first) ? std::next(it) : g_runtime.erase(it);
    for (auto it = g_sessions.begin(); it != g_sessions.end();)
        it = g_state.slots.count(it->second.slot) ? std::next(it) : g_sessions.erase(it);
}

// Reads the state file; with `onlyIfChanged`, leaves everything as it is when
// the text is the one read last. No variable set means no token at all.
bool LoadState(bool onlyIfChanged, bool report)
{
    const char* path = StatePath();
    std::string text;
    // With no path the text stays empty and is parsed like any other, which gives the no-token
    // state.
    if (path != nullptr && !emulator::ReadWholeFile(path, text)) {
        if (report)
            std::fprintf(stderr, "token emulator: cannot read state file %s\n", path);
        return false;
    }
    const std::string pathText = path != nullptr ? path : "";
    // Same path and the same bytes: the current state, the remaining counts of the fail lines and
    // the retry counter are all kept.
    if (onlyIfChanged && g_stateLoaded && pathText == g_statePath && text == g_stateText)
        return true;

    EmulatorState parsed;
    std::string error;
    // A text that does not parse leaves the current state untouched; only a full parse is adopted.
    if (!emulator::ParseState(text, FolderOf(pathText), g_tables.names, parsed, error)) {
        if (report)
            std::fprintf(stderr, "token emulator: state file %s, %s\n", pathText.c_str(),
                         error.c_str());
        return false;
    }
    Adopt(std::move(parsed), pathText, text);
    return true;
}

// Write to a temporary file beside it, then rename: a reader sees the old or the new file.
bool WriteAtomically(const std::string& path, const std::string& text)
{
    struct stat st
    {
    };
    // An existing file keeps its permission bits; a new file gets 0600.
    mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
    std::string temp = path + ".XXXXXX";
    // mkostemp replaces the six X's in place, so temp names the new file beside the target, on the
    // same file system, as rename needs.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, mode) == 0;
    // A short write carries on from done and EINTR is tried again; a write that returns 0 ends the
    // loop as a failure instead of spinning.
    for (std::size_t done = 0; ok && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    // The fsync comes before the rename, so the file under the final name already holds its text.
    // close runs even after a failure, so the descriptor is always released.
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    // Any failure up to and including the rename removes the temporary file, and the target keeps
    // its old text.
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    int dir = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // The rename has happened; a folder that cannot be synced only loses durability.
        (void)::fsync(dir);
        ::close(dir);
    }
    return true;
}

// Stores the new PIN hash and clears the blocked flag, in memory and on disk.
CK_RV StoreNewPin(CK_SLOT_ID slot, const std::array<uint8_t, 32>& hash)
{
    // With no state file only memory changes; the next C_Initialize reparses the state and drops
    // the new hash.
    const char* path = StatePath();
    if (path == nullptr) {
        TokenSlot& s = g_state.slots.at(slot);
        s.pinHash = hash;
        s.pinBlocked = false;
        return CKR_OK;
    }
    // Edits made on disk since the last read are picked up, not overwritten.
    if (!LoadState(true, true))
        return CKR_DEVICE_ERROR;
    // The reread may have removed or emptied the slot.
    if (auto it = g_state.slots.find(slot); it == g_state.slots.end() || it->second.empty)
        return CKR_DEVICE_REMOVED;

    // The rewritten text is parsed before it is written, so a text the parser rejects never
    // reaches the disk.
    std::string text = emulator::RewriteWithNewPin(g_state, slot, hash);
    EmulatorState updated;
    std::string error;
    if (!emulator::ParseState(text, FolderOf(path), g_tables.names, updated, error) ||
        !WriteAtomically(path, text))
        return CKR_DEVICE_ERROR;
    // Same fail lines in the same order: carry over how many each has left.
    for (std::size_t i = 0; i < updated.faults.size() && i < g_state.faults.size(); ++i)
        updated.faults[i].remaining = g_state.faults[i].remaining;
    // Adopt resets the retry counter from the file, so the count left before the write is
    // restored, just as the remaining counts of the fail lines were copied over by index.
    unsigned long retryLeft = g_transmitRetryLeft;
    Adopt(std::move(updated), path, text);
    g_transmitRetryLeft = retryLeft;
    return CKR_OK;
}

// ---- call log and faults ------------------------------------------------

void LogCall(const char* name, CK_RV rv)
{
    // Without the variable nothing is logged. A successful C_Login is logged as "C_Login 0x0".
    const char* path = std::getenv("LUMORA_EMULATOR_LOG");
    if (path == nullptr || *path == '\0')
        return;
    char line[96];
    int n = std::snprintf(line, sizeof line, "%s 0x%lX\n", name, rv);
    // O_NOFOLLOW fails the open when the last path component is a symbolic link; O_APPEND puts
    // every line at the end, even with several writers.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    // One write per line keeps lines whole; a lost line only weakens a test's evidence.
    [[maybe_unused]] ssize_t written = ::write(fd, line, static_cast<std::size_t>(n));
    ::close(fd);
}

// The first rule for `name` whose remaining count is not 0 wins, and a positive count drops by one
// on each use. A rule with remaining 2 fails the next two calls, then lets calls through.
bool TakeFault(const char* name, CK_RV& rv)
{
    for (auto& rule : g_state.faults) {
        if (rule.call != name || rule.remaining == 0)
            continue;
        if (rule.remaining > 0)
            --rule.remaining;
        rv = rule.rv;
        return true;
    }
    return false;
}

enum class Needs { Nothing, Initialised };

// Every entry point runs through here: one lock, injected faults, the log line.
template <typename Body> CK_RV Run(const char* name, Needs needs, Body&& body)
{
    // Injected failures come before the initialisation check, so a fail line can fail a call even
    // before C_Initialize. Every call, failed or not, logs one line while the lock is still held.
    std::lock_guard<std::mutex> lock(g_mutex);
    CK_RV rv = CKR_OK;
    if (!TakeFault(name, rv)) {
        if (needs == Needs::Initialised && !g_initialised)
            rv = CKR_CRYPTOKI_NOT_INITIALIZED;
        else
            rv = body();
    }
    LogCall(name, rv);
    return rv;
}

// It still goes through Run, so fail lines and the log apply to the unsupported entries as well.
CK_RV Unsupported(const char* name)
{
    return Run(name, Needs::Nothing, [] { return CKR_FUNCTION_NOT_SUPPORTED; });
}

// ---- helpers for the calls ----------------------------------------------

TokenSlot* FindSlot(CK_SLOT_ID id)
{
    // A slot that is listed but empty counts as not found; NoToken tells the two cases apart.
    auto it = g_state.slots.find(id);
    return it == g_state.slots.end() || it->second.empty ? nullptr : &it->second;
}

// Why a slot-taking call cannot go on for `id`, which FindSlot did not find.
CK_RV NoToken(CK_SLOT_ID id)
{
    // Slot 3 listed but empty gives CKR_TOKEN_NOT_PRESENT; slot 9, not listed at all, gives
    // CKR_SLOT_ID_INVALID.
    return g_state.slots.count(id) ? CKR_TOKEN_NOT_PRESENT : CKR_SLOT_ID_INVALID;
}

Session* FindSession(CK_SESSION_HANDLE h)
{
    auto it = g_sessions.find(h);
    return it == g_sessions.end() ? nullptr : &it->second;
}

void Pad(CK_UTF8CHAR* field, std::size_t size, const char* text)
{
    // Cryptoki text fields are padded with blanks and have no terminator; text longer than the
    // field is cut to `size`.
    std::memset(field, ' ', size);
    std::memcpy(field, text, std::min(size, std::strlen(text)));
}

template <typename T> std::vector<uint8_t> BytesOf(const T& value)
{
    // Copies the value's bytes as they sit in memory, so CKA_CLASS holds a CK_ULONG in native byte
    // order, the same form a caller's template uses.
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    return std::vector<uint8_t>(p, p + sizeof value);
}

std::vector<uint8_t> SubjectOf(const std::vector<uint8_t>& der)
{
    const unsigned char* p = der.data();
    // d2i moves p forward. On a decode failure the subject is empty, and CKA_SUBJECT becomes an
    // empty value.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr)
        return {};
    std::vector<uint8_t> subject;
    unsigned char* out = nullptr;
    // With a null out, i2d allocates the buffer itself; OPENSSL_free releases it.
    int n = i2d_X509_NAME(X509_get_subject_name(cert), &out);
    if (n > 0)
        subject.assign(out, out + n);
    OPENSSL_free(out);
    X509_free(cert);
    return subject;
}

// Decoding a certificate costs more than the rest of a call, and a lookup of
// the certificate asks for its subject several times: the last one is kept.
// Callers hold g_mutex.
const std::vector<uint8_t>& CachedSubjectOf(const std::vector<uint8_t>& der)
{
    // These statics are shared by every slot and guarded only by the caller's hold on g_mutex. The
    // returned reference stays valid until a call with different bytes.
    static std::vector<uint8_t> lastDer;
    static std::vector<uint8_t> lastSubject;
    static bool known = false;
    if (!known || der != lastDer) {
        lastSubject = SubjectOf(der);
        lastDer = der;
        known = true;
    }
    return lastSubject;
}

using Attributes = std::map<CK_ATTRIBUTE_TYPE, std::vector<uint8_t>>;

Attributes CertificateAttributes(const TokenSlot& slot)
{
    // Rebuilt on every call; the label is stored without its terminating null.
    static const char label[] = "Token certificate";
    Attributes a;
    a[CKA_CLASS] = BytesOf(CK_OBJECT_CLASS{CKO_CERTIFICATE});
    a[CKA_TOKEN] = BytesOf(CK_BBOOL{CK_TRUE});
    a[CKA_PRIVATE] = BytesOf(CK_BBOOL{CK_FALSE});
    a[CKA_CERTIFICATE_TYPE] = BytesOf(CK_CERTIFICATE_TYPE{CKC_X_509});
    a[CKA_LABEL] = std::vector<uint8_t>(label, label + sizeof label - 1);
    a[CKA_ID] = {0x01};
    a[CKA_SUBJECT] = CachedSubjectOf(slot.certificate);
    a[CKA_VALUE] = slot.certificate;
    return a;
}

// Each template entry must name an attribute the object has, with the same length and the same
// bytes, and an empty template matches anything. A zero length matches only an empty attribute and
// needs no pValue. CKA_CLASS given as 4 bytes fails on length where CK_ULONG is 8 bytes.
bool Matches(const Attributes& object, const CK_ATTRIBUTE* tmpl, CK_ULONG count)
{
    for (CK_ULONG i = 0; i < count; ++i) {
        auto it = object.find(tmpl[i].type);
        if (it == object.end() || it->second.size() != tmpl[i].ulValueLen ||
            (tmpl[i].ulValueLen != 0 &&
             (tmpl[i].pValue == nullptr ||
              std::memcmp(it->second.data(), tmpl[i].pValue, tmpl[i].ulValueLen) != 0)))
            return false;
    }
    return true;
}

// ---- standard calls -----------------------------------------------------

CK_RV GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppList)
{
    {
        // This lock is separate from Run's. A load that fails is not reported here, because report
        // is false; C_Initialize reports it.
        std::lock_guard<std::mutex> lock(g_mutex);
        // The fail lines have to be known before C_Initialize; errors surface there.
        LoadState(true, false);
    }
    return Run("C_GetFunctionList", Needs::Nothing, [&] {
        if (ppList == nullptr)
            return CKR_ARGUMENTS_BAD;
        *ppList = &g_tables.functions;
        return CKR_OK;
    });
}

CK_RV GetAuxFunctionList(CK_AUX_FUNCTION_LIST_PTR_PTR ppList)
{
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        LoadState(true, false);
    }
    return Run("X_GetAuxFunctionList", Needs::Nothing, [&] {
        if (ppList == nullptr)
            return CKR_ARGUMENTS_BAD;
        *ppList = &g_tables.aux;
        return CKR_OK;
    });
}

// This call does not use Run: the state must be reloaded before its fail lines can be taken. If
// loading fails, it returns CKR_GENERAL_ERROR without looking at any fail line.
CK_RV Initialize(CK_VOID_PTR pInitArgs)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // Like a module loaded afresh: nothing from an earlier initialisation survives.
    g_initialised = false;
    g_sessions.clear();
    g_runtime.clear();
    CK_RV rv = CKR_OK;
    // Passing false forces a parse even when the text has not changed, so fail-line counts and the
    // retry counter start again from the file.
    if (!LoadState(false, true)) {
        rv = CKR_GENERAL_ERROR;
    } else if (!TakeFault("C_Initialize", rv)) {
        auto* args = static_cast<CK_C_INITIALIZE_ARGS_PTR>(pInitArgs);
        // Only pReserved is checked; every other field of the arguments is ignored.
        if (args != nullptr && args->pReserved != nullptr)
            rv = CKR_ARGUMENTS_BAD;
        else
            g_initialised = true;
    }
    LogCall("C_Initialize", rv);
    return rv;
}

CK_RV GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    // The state is reloaded only after initialisation; before that, reloaded is true and Run
    // answers CKR_CRYPTOKI_NOT_INITIALIZED anyway.
    bool reloaded = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // So a test can change tokens and faults between two presses.
        reloaded = !g_initialised || LoadState(true, true);
    }
    return Run("C_GetSlotList", Needs::Initialised, [&] {
        if (!reloaded)
            return CKR_GENERAL_ERROR;
        if (pulCount == nullptr)
            return CKR_ARGUMENTS_BAD;
        std::vector<CK_SLOT_ID> listed;
        for (const auto& [id, slot] : g_state.slots) {
            if (!tokenPresent || !slot.empty)
                listed.push_back(id);
        }
        const CK_ULONG n = listed.size();
        // Three listed slots, one of them empty, with tokenPresent set: a null list returns a
        // count of 2, and a buffer of 1 returns CKR_BUFFER_TOO_SMALL with the count set to 2.
        if (pSlotList == nullptr) {
            *pulCount = n;
            return CKR_OK;
        }
        if (*pulCount < n) {
            *pulCount = n;
            return CKR_BUFFER_TOO_SMALL;
        }
        CK_ULONG i = 0;
        for (CK_SLOT_ID id : listed)
            pSlotList[i++] = id;
        *pulCount = n;
        return CKR_OK;
    });
}

CK_RV GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    return Run("C_GetTokenInfo", Needs::Initialised, [&] {
        const TokenSlot* slot = FindSlot(slotID);
        if (slot == nullptr)
            return NoToken(slotID);
        if (pInfo == nullptr)
            return CKR_ARGUMENTS_BAD;
        std::memset(pInfo, 0, sizeof *pInfo);
        Pad(pInfo->label, sizeof pInfo->label, "Lumora test token");
        Pad(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "Lumora testbed");
        Pad(pInfo->model, sizeof pInfo->model, "emulator");
        std::memcpy(pInfo->serialNumber, slot->serial.data(), sizeof pInfo->serialNumber);
        pInfo->flags = kFlagRng | kFlagLoginRequired | CKF_TOKEN_INITIALIZED;
        if (slot->pinHash)
            pInfo->flags |= kFlagUserPinInitialized;
        // 0 tries left, or the blocked flag, sets the locked flag; 1 try sets count-low and
        // final-try; fewer than kUserPinTries sets only count-low. With no tries value and not
        // blocked, none of these flags is set.
        if (slot->pinBlocked || slot->pinTriesLeft == 0UL)
            pInfo->flags |= CKF_USER_PIN_LOCKED;
        else if (slot->pinTriesLeft == 1UL)
            pInfo->flags |= CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY;
        else if (slot->pinTriesLeft && *slot->pinTriesLeft < emulator::kUserPinTries)
            pInfo->flags |= CKF_USER_PIN_COUNT_LOW;
        // In Cryptoki, 0 here means no stated limit.
        pInfo->ulMaxSessionCount = 0;
        pInfo->ulMaxRwSessionCount = 0;
        // Every session counts as read-write, whatever flags it was opened with.
        for (const auto& [h, s] : g_sessions) {
            if (s.slot == slotID) {
                ++pInfo->ulSessionCount;
                ++pInfo->ulRwSessionCount;
            }
        }
        pInfo->ulMaxPinLen = kMaxPinLen;
        pInfo->ulMinPinLen = kMinPinLen;
        pInfo->ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
        pInfo->hardwareVersion = {1, 0};
        pInfo->firmwareVersion = {1, 0};
        std::memset(pInfo->utcTime, ' ', sizeof pInfo->utcTime);
        return CKR_OK;
    });
}

CK_RV OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                  CK_SESSION_HANDLE_PTR phSession)
{
    return Run("C_OpenSession", Needs::Initialised, [&] {
        if (FindSlot(slotID) == nullptr)
            return NoToken(slotID);
        if (phSession == nullptr)
            return CKR_ARGUMENTS_BAD;
        // Only the serial flag is required; CKF_RW_SESSION is not looked at.
        if (!(flags & CKF_SERIAL_SESSION))
            return kRvSessionParallelNotSupported;
        CK_SESSION_HANDLE h = g_nextSession++;
        g_sessions[h].slot = slotID;
        *phSession = h;
        return CKR_OK;
    });
}

CK_RV CloseSession(CK_SESSION_HANDLE hSession)
{
    return Run("C_CloseSession", Needs::Initialised, [&] {
        auto it = g_sessions.find(hSession);
        if (it == g_sessions.end())
            return CKR_SESSION_HANDLE_INVALID;
        const CK_SLOT_ID slot = it->second.slot;
        g_sessions.erase(it);
        // The login belongs to the token; it ends with the token's last session.
        bool anyLeft = false;
        for (const auto& [h, s] : g_sessions)
            anyLeft = anyLeft || s.slot == slot;
        if (!anyLeft)
            g_runtime[slot].userLoggedIn = false;
        return CKR_OK;
    });
}

CK_RV Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
            CK_ULONG ulPinLen)
{
    return Run("C_Login", Needs::Initialised, [&] {
        Session* session = FindSession(hSession);
        if (session == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (userType != CKU_USER)
            return kRvUserTypeInvalid;
        if (pPin == nullptr && ulPinLen != 0)
            return CKR_ARGUMENTS_BAD;
        // Indexing creates the slot's runtime on first use.
        SlotRuntime& rt = g_runtime[session->slot];
        const TokenSlot& slot = *FindSlot(session->slot);
        if (rt.userLoggedIn)
            return kRvUserAlreadyLoggedIn;
        if (slot.pinBlocked)
            return CKR_PIN_LOCKED;
        if (!slot.pinHash)
            return kRvUserPinNotInitialized;
        std::array<uint8_t, 32> hash{};
        if (!pin_sha256(pPin, ulPinLen, hash.data()))
            return CKR_FUNCTION_FAILED;
        // CRYPTO_memcmp takes the same time wherever the bytes differ. Only the SHA-256 of the PIN
        // is compared; the PIN itself is never kept.
        if (CRYPTO_memcmp(hash.data(), slot.pinHash->data(), hash.size()) != 0)
            return CKR_PIN_INCORRECT;
        rt.userLoggedIn = true;
        return CKR_OK;
    });
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return Run("C_FindObjectsInit", Needs::Initialised, [&] {
        Session* session = FindSession(hSession);
        if (session == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (session->findActive)
            return CKR_OPERATION_ACTIVE;
        if (pTemplate == nullptr && ulCount != 0)
            return CKR_ARGUMENTS_BAD;
        const TokenSlot& slot = *FindSlot(session->slot);
        session->found.clear();
        session->nextFound = 0;
        // Only the certificate can be found, and only when the slot holds one and the template
        // matches it.
        if (slot.hasCertificate && Matches(CertificateAttributes(slot), pTemplate, ulCount))
            session->found.push_back(kCertificateObject);
        session->findActive = true;
        return CKR_OK;
    });
}

CK_RV FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                  CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    return Run("C_FindObjects", Needs::Initialised, [&] {
        Session* session = FindSession(hSession);
        if (session == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        if (!session->findActive)
            return CKR_OPERATION_NOT_INITIALIZED;
        if (phObject == nullptr || pulObjectCount == nullptr)
            return CKR_ARGUMENTS_BAD;
        CK_ULONG n = 0;
        // Results are paged: one match with ulMaxObjectCount 10 returns 1, and the next call
        // returns 0.
        while (n < ulMaxObjectCount && session->nextFound < session->found.size())
            phObject[n++] = session->found[session->nextFound++];
        *pulObjectCount = n;
        return CKR_OK;
    });
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                        CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    return Run("C_GetAttributeValue", Needs::Initialised, [&] {
        Session* session = FindSession(hSession);
        if (session == nullptr)
            return CKR_SESSION_HANDLE_INVALID;
        const TokenSlot& slot = *FindSlot(session->slot);
        if (hObject != kCertificateObject || !slot.hasCertificate)
            return kRvObjectHandleInvalid;
        if (pTemplate == nullptr && ulCount != 0)
            return CKR_ARGUMENTS_BAD;
        const Attributes attrs = CertificateAttributes(slot);
        CK_RV rv = CKR_OK;
        // Each attribute is handled on its own, and the first error code is kept. CKA_VALUE with a
        // null pValue plus an unknown type gives the value's length and
        // CK_UNAVAILABLE_INFORMATION, and returns CKR_ATTRIBUTE_TYPE_INVALID.
        for (CK_ULONG i = 0; i < ulCount; ++i) {
            CK_ATTRIBUTE& a = pTemplate[i];
            auto it = attrs.find(a.type);
            if (it == attrs.end()) {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = rv == CKR_OK ? CKR_ATTRIBUTE_TYPE_INVALID : rv;
            } else if (a.pValue == nullptr) {
                a.ulValueLen = it->second.size();
            } else if (a.ulValueLen >= it->second.size()) {
                std::memcpy(a.pValue, it->second.data(), it->second.size());
                a.ulValueLen = it->second.size();
            } else {
                a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
                rv = rv == CKR_OK ? CKR_BUFFER_TOO_SMALL : rv;
            }
        }
        return rv;
    });
}

// ---- auxiliary calls ----------------------------------------------------

CK_RV Begin(CK_SLOT_ID slotID)
{
    return Run("X_Begin", Needs::Initialised, [&] {
        if (FindSlot(slotID) == nullptr)
            return NoToken(slotID);
        // Opening the bracket leaves any challenge, keys or authorisation as they were.
        g_runtime[slotID].inBracket = true;
        return CKR_OK;
    });
}

CK_RV End(CK_SLOT_ID slotID)
{
    return Run("X_End", Needs::Initialised, [&] {
        if (FindSlot(slotID) == nullptr)
            return NoToken(slotID);
        g_runtime[slotID].inBracket = false;
        return CKR_OK;
    });
}

CK_RV GetChallenge(CK_SLOT_ID slotID, CK_BYTE_PTR challenge, CK_ULONG len)
{
    return Run("X_GetChallenge", Needs::Initialised, [&] {
        if (FindSlot(slotID) == nullptr)
            return NoToken(slotID);
        SlotRuntime& rt = g_runtime[slotID];
        // len must equal the challenge size exactly. haveChallenge is cleared first, so a failed
        // RAND_bytes leaves no usable challenge.
        if (challenge == nullptr || len != sizeof rt.material.challenge)
            return CKR_ARGUMENTS_BAD;
        rt.haveChallenge = false;
        if (RAND_bytes(rt.material.challenge, sizeof rt.material.challenge) != 1)
            return CKR_FUNCTION_FAILED;
        std::memcpy(challenge, rt.material.challenge, sizeof rt.material.challenge);
        rt.haveChallenge = true;
        return CKR_OK;
    });
}

CK_RV GetSessionKeys(CK_SLOT_ID slotID, CK_BYTE_PTR sessionKey, CK_BYTE_PTR macKey,
                     CK_BYTE_PTR macIv)
{
    return Run("X_GetSessionKeys", Needs::Initialised, [&] {
        if (FindSlot(slotID) == nullptr)
            return NoToken(slotID);
        if (sessionKey == nullptr || macKey == nullptr || macIv == nullptr)
            return CKR_ARGUMENTS_BAD;
        unlock_material& m = g_runtime[slotID].material;
        // Cleared before generating, so a failed RAND_bytes leaves the keys marked unusable.
        g_runtime[slotID].haveKeys = false;
        if (RAND_bytes(m.session_key, sizeof m.session_key) != 1 ||
            RAND_bytes(m.mac_key, sizeof m.mac_key) != 1 ||
            RAND_bytes(m.mac_iv, sizeof m.mac_iv) != 1)
            return CKR_FUNCTION_FAILED;
        std::memcpy(sessionKey, m.session_key, sizeof m.session_key);
        std::memcpy(macKey, m.mac_key, sizeof m.mac_key);
        std::memcpy(macIv, m.mac_iv, sizeof m.mac_iv);
        g_runtime[slotID].haveKeys = true;
        return CKR_OK;
    });
}

CK_RV TransmitApdu(CK_SLOT_ID slotID, CK_BYTE_PTR command, CK_ULONG commandLen,
                   CK_BYTE_PTR response, CK_ULONG_PTR responseLen)
{
    return Run("X_TransmitApdu", Needs::Initialised, [&] {
        if (FindSlot(slotID) == nullptr)
            return NoToken(slotID);
        if (responseLen == nullptr || (command == nullptr && commandLen != 0))
            return CKR_ARGUMENTS_BAD;
        SlotRuntime& rt = g_runtime[slotID];
        // A command sent outside X_Begin ... X_End is refused before the buffer is checked.
        if (!rt.inBracket)
            return kRvConditionsNotSatisfied;
        // A missing or short buffer is answered with the 2 bytes every reply needs.
        if (response == nullptr || *responseLen < 2) {
            *responseLen = 2;
            return CKR_BUFFER_TOO_SMALL;
        }

        // Each challenge answers one command, whatever becomes of it.
        const bool ready = rt.haveChallenge && rt.haveKeys;
        // The material is copied and then forgotten, so even a retry answer spends it; the caller
        // must fetch a new challenge and new keys before sending again.
        unlock_material material = rt.material;
        rt.ForgetMaterial();
        CK_RV rv = CKR_OK;
        // Retry answers come before any verification, whatever the command holds.
        if (g_transmitRetryLeft > 0) {
            --g_transmitRetryLeft;
            *responseLen = 0;
            rv = XR_TRANSMIT_RETRY;
        } else if (ready && verify_unlock_command(command, commandLen, material)) {
            // The authorisation lasts until X_UnlockPin succeeds or C_Initialize clears the
            // runtime; X_End does not clear it.
            rt.unlockAuthorised = true;
            response[0] = 0x90;
            response[1] = 0x00;
            *responseLen = 2;
        } else {
            response[0] = 0x69;
            response[1] = 0x82;
            *responseLen = 2;
            rv = kRvCommandRefused;
        }
        // The local copy is wiped whatever the result was.
        OPENSSL_cleanse(&material, sizeof material);
        return rv;
    });
}

CK_RV UnlockPin(CK_SLOT_ID slotID, CK_BYTE_PTR pin, CK_ULONG pinLen)
{
    return Run("X_UnlockPin", Needs::Initialised, [&] {
        if (FindSlot(slotID) == nullptr)
            return NoToken(slotID);
        if (pin == nullptr && pinLen != 0)
            return CKR_ARGUMENTS_BAD;
        if (!g_runtime[slotID].unlockAuthorised)
            return kRvConditionsNotSatisfied;
        // The PIN must be 4 to 64 bytes long, checked only after the authorisation test.
        if (pinLen < kMinPinLen || pinLen > kMaxPinLen)
            return CKR_PIN_LEN_RANGE;
        std::array<uint8_t, 32> hash{};
        if (!pin_sha256(pin, pinLen, hash.data()))
            return CKR_FUNCTION_FAILED;
        CK_RV rv = StoreNewPin(slotID, hash);
        // StoreNewPin's reload may have dropped this slot's runtime; indexing without the count
        // check would create it again.
        if (rv == CKR_OK && g_runtime.count(slotID))
            g_runtime[slotID].unlockAuthorised = false;
        return rv;
    });
}

// ---- the tables ---------------------------------------------------------

template <int N> CK_RV ReservedEntry()
{
    // Each N gets its own function and name, so log lines and fail lines tell the entries apart;
    // the static builds the name only once.
    static const std::string name = "X_Reserved" + std::to_string(N);
    return Unsupported(name.c_str());
}

// The folds fill entries[0] to entries[N-1] and add their names; with 14 they run from X_Reserved0
// to X_Reserved13.
template <int... N>
void FillReserved(X_UNUSED_ENTRY* entries, std::set<std::string>& names,
                  std::integer_sequence<int, N...>)
{
    ((entries[N] = &ReservedEntry<N>), ...);
    (names.insert("X_Reserved" + std::to_string(N)), ...);
}

Tables BuildTables()
{
    Tables t;
    CK_FUNCTION_LIST& f = t.functions;
    f.version = {2, 40};

// LUMORA_ENTRY stores the function and the member's name. LUMORA_UNSUPPORTED stores a captureless
// generic lambda, converted to the member's pointer type, that ignores its arguments.
#define LUMORA_ENTRY(member, fn)                                                                   \
    f.member = fn;                                                                                 \
    t.names.insert(#member)
#define LUMORA_UNSUPPORTED(member)                                                                 \
    f.member = [](auto...) -> CK_RV { return Unsupported(#member); };                              \
    t.names.insert(#member)

    LUMORA_ENTRY(C_Initialize, Initialize);
    LUMORA_UNSUPPORTED(C_Finalize);
    LUMORA_UNSUPPORTED(C_GetInfo);
    LUMORA_ENTRY(C_GetFunctionList, GetFunctionList);
    LUMORA_ENTRY(C_GetSlotList, GetSlotList);
    LUMORA_UNSUPPORTED(C_GetSlotInfo);
    LUMORA_ENTRY(C_GetTokenInfo, GetTokenInfo);
    LUMORA_UNSUPPORTED(C_GetMechanismList);
    LUMORA_UNSUPPORTED(C_GetMechanismInfo);
    LUMORA_UNSUPPORTED(C_InitToken);
    LUMORA_UNSUPPORTED(C_InitPIN);
    LUMORA_UNSUPPORTED(C_SetPIN);
    LUMORA_ENTRY(C_OpenSession, OpenSession);
    LUMORA_ENTRY(C_CloseSession, CloseSession);
    LUMORA_UNSUPPORTED(C_CloseAllSessions);
    LUMORA_UNSUPPORTED(C_GetSessionInfo);
    LUMORA_UNSUPPORTED(C_GetOperationState);
    LUMORA_UNSUPPORTED(C_SetOperationState);
    LUMORA_ENTRY(C_Login, Login);
    LUMORA_UNSUPPORTED(C_Logout);
    LUMORA_UNSUPPORTED(C_CreateObject);
    LUMORA_UNSUPPORTED(C_CopyObject);
    LUMORA_UNSUPPORTED(C_DestroyObject);
    LUMORA_UNSUPPORTED(C_GetObjectSize);
    LUMORA_ENTRY(C_GetAttributeValue, GetAttributeValue);
    LUMORA_UNSUPPORTED(C_SetAttributeValue);
    LUMORA_ENTRY(C_FindObjectsInit, FindObjectsInit);
    LUMORA_ENTRY(C_FindObjects, FindObjects);
    LUMORA_UNSUPPORTED(C_FindObjectsFinal);
    LUMORA_UNSUPPORTED(C_EncryptInit);
    LUMORA_UNSUPPORTED(C_Encrypt);
    LUMORA_UNSUPPORTED(C_EncryptUpdate);
    LUMORA_UNSUPPORTED(C_EncryptFinal);
    LUMORA_UNSUPPORTED(C_DecryptInit);
    LUMORA_UNSUPPORTED(C_Decrypt);
    LUMORA_UNSUPPORTED(C_DecryptUpdate);
    LUMORA_UNSUPPORTED(C_DecryptFinal);
    LUMORA_UNSUPPORTED(C_DigestInit);
    LUMORA_UNSUPPORTED(C_Digest);
    LUMORA_UNSUPPORTED(C_DigestUpdate);
    LUMORA_UNSUPPORTED(C_DigestKey);
    LUMORA_UNSUPPORTED(C_DigestFinal);
    LUMORA_UNSUPPORTED(C_SignInit);
    LUMORA_UNSUPPORTED(C_Sign);
    LUMORA_UNSUPPORTED(C_SignUpdate);
    LUMORA_UNSUPPORTED(C_SignFinal);
    LUMORA_UNSUPPORTED(C_SignRecoverInit);
    LUMORA_UNSUPPORTED(C_SignRecover);
    LUMORA_UNSUPPORTED(C_VerifyInit);
    LUMORA_UNSUPPORTED(C_Verify);
    LUMORA_UNSUPPORTED(C_VerifyUpdate);
    LUMORA_UNSUPPORTED(C_VerifyFinal);
    LUMORA_UNSUPPORTED(C_VerifyRecoverInit);
    LUMORA_UNSUPPORTED(C_VerifyRecover);
    LUMORA_UNSUPPORTED(C_DigestEncryptUpdate);
    LUMORA_UNSUPPORTED(C_DecryptDigestUpdate);
    LUMORA_UNSUPPORTED(C_SignEncryptUpdate);
    LUMORA_UNSUPPORTED(C_DecryptVerifyUpdate);
    LUMORA_UNSUPPORTED(C_GenerateKey);
    LUMORA_UNSUPPORTED(C_GenerateKeyPair);
    LUMORA_UNSUPPORTED(C_WrapKey);
    LUMORA_UNSUPPORTED(C_UnwrapKey);
    LUMORA_UNSUPPORTED(C_DeriveKey);
    LUMORA_UNSUPPORTED(C_SeedRandom);
    LUMORA_UNSUPPORTED(C_GenerateRandom);
    LUMORA_UNSUPPORTED(C_GetFunctionStatus);
    LUMORA_UNSUPPORTED(C_CancelFunction);
    LUMORA_UNSUPPORTED(C_WaitForSlotEvent);
#undef LUMORA_UNSUPPORTED
#undef LUMORA_ENTRY

    CK_AUX_FUNCTION_LIST& x = t.aux;
    x.version = {1, 0};
    FillReserved(x.reserved0, t.names, std::make_integer_sequence<int, 14>{});
    x.X_Begin = Begin;
    x.X_TransmitApdu = TransmitApdu;
    x.X_End = End;
    // The two reserved17 slots log as X_Reserved17 and X_Reserved18.
    x.reserved17[0] = [] { return Unsupported("X_Reserved17"); };
    x.reserved17[1] = [] { return Unsupported("X_Reserved18"); };
    // names also gets every aux name, including X_GetAuxFunctionList, which is exported rather
    // than placed in the table.
    t.names.insert({"X_Reserved17", "X_Reserved18", "X_Begin", "X_TransmitApdu", "X_End",
                    "X_GetSessionKeys", "X_GetChallenge", "X_UnlockPin", "X_GetAuxFunctionList"});
    x.X_GetSessionKeys = GetSessionKeys;
    x.X_GetChallenge = GetChallenge;
    x.X_UnlockPin = UnlockPin;
    return t;
}

} // namespace

// Both exports only forward; the lock, the silent state reload and the log all happen in the
// wrapped functions.
LUMORA_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    return GetFunctionList(ppFunctionList);
}

LUMORA_EXPORT CK_RV X_GetAuxFunctionList(CK_AUX_FUNCTION_LIST_PTR_PTR ppAuxList)
{
    return GetAuxFunctionList(ppAuxList);
}
