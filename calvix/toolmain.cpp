/*
 * Runs one command of the command-line tool: RunCalvix parses the arguments, opens the client API
 * and gives the parsed command to a CAction, whose Run looks up the action's handler in kHandlers
 * and returns its exit code before the API is closed. Handlers follow one pattern: refuse bad
 * arguments with a usage exit, resolve the device or client, make the API call, then print a
 * success block or the operation error through Report. CheckDevice, LookupDevice and Fail share
 * m_device and m_exit, so a handler that gets false back returns m_exit as set.
 */
#include "calvix/toolmain.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "calvix/api.h"
#include "calvix/commandline.h"
#include "calvix/controlwire.h"
#include "calvix/listprinters.h"
#include "calvix/resolution.h"
#include "calvix/resultblocks.h"
#include "calvix/ruleediting.h"

namespace {

// The product name and log path are filled into the cannot-connect message in RunCalvix; the
// version line is all that Version prints.
const char kProductName[] = "USB Calvento for Linux";
const char kVersionLine[] = "USB Calvento for Linux v.3.10";
const char kEventLogPath[] = "/var/log/calvixd.log";

// Messages shared by several handlers: the invalid ones, with the port, mode and rule messages
// below, end with EXIT_TOOL_USAGE, the not-found ones with EXIT_TOOL_NOT_FOUND.
const char kInvalidDevice[] = "Invalid or incomplete device identifiers specified, please check parameters and try again.";
const char kDeviceNotFound[] = "Selected device not found, please check parameters and try again.";
const char kInvalidClient[] = "Invalid or incomplete client identifier specified, please check parameters and try again.";
const char kClientNotFound[] = "Selected client not found, please check parameters and try again.";
const char kInvalidCallback[] =
    "Invalid or incomplete callback identifier specified, please check parameters and try again.";
const char kCallbackNotFound[] = "Selected callback connection not found, please check parameters and try again.";
const char kInvalidPort[] = "Invalid TCP port number, please check and try again.";
const char kInvalidMode[] = "Invalid mode specified, please enter one of the following: allow, deny or disabled.";
const char kInvalidRule[] = "Invalid or no rule specified, please check and try again.";

// One action run: the parsed command and the exit code it ends with.
class CAction {
public:
    // Holds a reference, not a copy, so the ParsedCommand must outlive the action, as the local in
    // RunCalvix does.
    explicit CAction(const ParsedCommand& command) : c(command) {}

    int Run();

private:
    // Resolves the device named on the command line; false when the run
    // ends here (the block is printed and the exit code set).
    bool CheckDevice()
    {
        // An explicit device id (anything but -1) skips the identifier check; otherwise
        // CheckDeviceIdentifiers judges the vendor, product, port, serial and name given, and a
        // refusal ends with a usage exit.
        if (c.deviceId != -1 || CheckDeviceIdentifiers(c.vendorId, c.productId, c.usbPort, c.serial, c.deviceName))
            return true;
        return Fail(EXIT_TOOL_USAGE, kInvalidDevice);
    }
    bool LookupDevice(const PreferredStates& states)
    {
        // An explicit id is taken as given, without asking the daemon here whether it exists; the
        // handler's own call is the first to use it.
        if (c.deviceId != -1) {
            m_device = static_cast<uint32_t>(c.deviceId);
            return true;
        }
        // FindDevice searches with the handler's preferred states; -1 means no device matched and
        // ends with a not-found exit.
        int64_t found = FindDevice(0, states, c.vendorId, c.productId, c.serial, c.usbPort, c.deviceName);
        if (found == -1)
            return Fail(EXIT_TOOL_NOT_FOUND, kDeviceNotFound);
        m_device = static_cast<uint32_t>(found);
        return true;
    }
    // Check, then lookup; handlers that validate an argument between the two call the halves
    // separately.
    bool Device(const PreferredStates& states) { return CheckDevice() && LookupDevice(states); }

    bool AddressValid() const { return IsValidEndpoint(c.address, c.port, c.transportKind); }

    // Returns false so that a check can end with return Fail(...); the handler then returns
    // m_exit.
    bool Fail(int exitCode, const char* message)
    {
        PrintErrorBlock("%s", message);
        m_exit = exitCode;
        return false;
    }
    // The outcome of the API call.
    int Report(bool done, const char* success, const char* failure, int failureExit = EXIT_TOOL_FAILED)
    {
        // Success always exits with EXIT_TOOL_SUCCESS; a failure hands its text and the action to
        // PrintOperationError and exits with failureExit, which SetTcpPort sets to
        // EXIT_TOOL_PORT_FAILED.
        if (done) {
            PrintSuccessBlock("%s", success);
            return EXIT_TOOL_SUCCESS;
        }
        PrintOperationError(failure, c.action);
        return failureExit;
    }

    // 0 to 2 stand for disabled, allow and deny, the same indexes ModeText prints.
    bool ValidMode() const { return c.value >= 0 && c.value <= 2; }
    // A rule number from 1 as a zero-based index; -1 otherwise.
    int RuleIndex() const { return c.ruleId >= 1 ? c.ruleId - 1 : -1; }
    bool HasPolicyCriteria() const
    {
        // A value of -1 or an empty text means that criterion was not given; a policy rule needs
        // at least one.
        return c.vendorId != -1 || c.productId != -1 || c.deviceClass != -1 || c.deviceSubclass != -1 ||
               c.deviceProtocol != -1 || !c.serial.empty() || !c.usbPort.empty();
    }
    // The policy keeps 16-bit vendor and product numbers and 8-bit class
    // fields; a wider number cannot name a rule.
    bool PolicyCriteriaFit() const
    {
        // Criteria left at -1 pass these bounds, so only the criteria actually given are checked.
        return c.vendorId <= 0xFFFF && c.productId <= 0xFFFF && c.deviceClass <= 0xFF && c.deviceSubclass <= 0xFF &&
               c.deviceProtocol <= 0xFF;
    }

    int Connect();
    int AutoConnect(bool on);
    int CloseCallback();

    // An argument refused before any request.
    int Refuse(const char* message)
    {
        PrintErrorBlock("%s", message);
        return EXIT_TOOL_USAGE;
    }
    // The outcome of an action that prints a list instead of a block.
    int Printed(bool done)
    {
        // For list actions, which print their own output: a failure prints only the operation
        // error, with no message of its own.
        if (done)
            return EXIT_TOOL_SUCCESS;
        PrintOperationError(nullptr, c.action);
        return EXIT_TOOL_FAILED;
    }

    // One handler per action; its table is below, after the handlers.
    using Handler = int (CAction::*)();
    struct HandlerEntry {
        int action;
        Handler handler;
    };
    static const HandlerEntry kHandlers[];

    int ParseError();
    int Share();
    int Unshare();
    int Disconnect();
    int AddExclusion();
    int RemoveExclusion();
    int AutoShare();
    int AutoConnectOn() { return AutoConnect(true); }
    int AutoConnectOff() { return AutoConnect(false); }
    int ListDevices();
    int ListClients();
    int Info();
    int SetTcpPort();
    int CreateCallback();
    int SetResetMethod();
    int SetNickname();
    int SetTimeout();
    int ListPolicy();
    int SetPolicyMode();
    int AddPolicyRule();
    int RemovePolicyRule();
    int RemoveAllPolicyRules();
    int CloseEveryCallback();
    int DisconnectEveryDevice();
    int Version();
    int InstanceId();
    int ListAcl();
    int SetDeviceAclMode();
    int AddAcl();
    int RemoveAcl();
    int RemoveAllAcl();
    int ListFilters();
    int SetFiltersMode();
    int AddFilter();
    int RemoveFilter();
    int RemoveAllFilters();

    const ParsedCommand& c;
    // Set by LookupDevice; valid only after Device or LookupDevice returned true.
    uint32_t m_device = 0;
    // Written only by Fail; handlers return it after a device check returned false.
    int m_exit = EXIT_TOOL_SUCCESS;
};

int CAction::Connect()
{
    // -1 means no object id was given, so the client is named by address, which is validated
    // before any lookup.
    bool byObject = c.objectId != -1;
    if (!byObject && !AddressValid()) {
        PrintErrorBlock("%s", kInvalidClient);
        return EXIT_TOOL_USAGE;
    }
    // The lookup prefers devices that are shared or in use but inactive.
    if (!Device({DEVICE_STATE_SHARED, DEVICE_STATE_IN_USE_INACTIVE}))
        return m_exit;
    int64_t client = -1;
    if (!byObject) {
        // Plain client connections are searched first, then callback connections with the same
        // address, port and transport.
        client = FindClientByAddress(c.address, c.port, c.transportKind);
        if (client == -1)
            client = FindCallbackByAddress(c.address, c.port, c.transportKind);
    } else {
        client = ExpandShortId(c.objectId);
    }
    if (client == -1) {
        PrintErrorBlock("%s", kClientNotFound);
        return EXIT_TOOL_NOT_FOUND;
    }
    // && short-circuits, so the wait runs only after the connect request succeeded, and both must
    // succeed for the success block.
    bool done = ApiConnectDevice(m_device, static_cast<uint32_t>(client)) &&
                ApiWaitForDeviceConnection(0, m_device, false, -1);
    return Report(done, "USB device connected to client", "Can not connect USB device.");
}

int CAction::AutoConnect(bool on)
{
    bool byObject = c.objectId != -1;
    if (!byObject && !AddressValid()) {
        PrintErrorBlock("%s", kInvalidCallback);
        return EXIT_TOOL_USAGE;
    }
    int64_t id = byObject ? ExpandShortId(c.objectId) : FindCallbackByAddress(c.address, c.port, c.transportKind);
    // Only ids from 0xC0000001 to 0xCFFFFFFF count as callback connections; -1 from a failed
    // address lookup, or any id outside that range, gives not-found before the daemon is asked.
    if (id < 0xC0000001LL || id > 0xCFFFFFFFLL) {
        PrintErrorBlock("%s", kCallbackNotFound);
        return EXIT_TOOL_NOT_FOUND;
    }
    return Report(ApiSetAutoConnect(static_cast<uint32_t>(id), on),
                  on ? "Remote USB client switched to auto-connect mode"
                     : "Remote USB client switched to manual-connect mode",
                  "Can not change connection mode.");
}

int CAction::CloseCallback()
{
    bool byObject = c.objectId != -1;
    if (!byObject && !AddressValid()) {
        PrintErrorBlock("%s", kInvalidCallback);
        return EXIT_TOOL_USAGE;
    }
    // The short number from the client list gets its top bits back: 5 becomes 0xC0000005. Only -1
    // from the address lookup is caught here; any other id goes to the daemon.
    int64_t id = byObject ? (static_cast<uint32_t>(c.objectId) | 0xC0000000u)
                          : FindCallbackByAddress(c.address, c.port, c.transportKind);
    if (id == -1) {
        PrintErrorBlock("%s", kCallbackNotFound);
        return EXIT_TOOL_NOT_FOUND;
    }
    return Report(ApiRemoveCallbackConnection(static_cast<uint32_t>(id)),
                  "Callback connection to USB client has been closed",
                  "Can not close callback connection to USB client.");
}

int CAction::ParseError()
{
    // ACTION_UNKNOWN_WORD keeps the default text; all three end with a usage exit.
    const char* message = "Unknown parameter specified in the command line.";
    if (c.action == ACTION_SYNTAX_ERROR)
        message = "Syntax error in the command line.";
    else if (c.action == ACTION_MULTIPLE_ACTIONS)
        message = "Multiple actions specified in the command line, please specify just one!";
    return Refuse(message);
}

int CAction::Share()
{
    if (!Device({DEVICE_STATE_PLUGGED}))
        return m_exit;
    return Report(ApiShareDevice(m_device), "USB device has been shared", "Can not share USB device.");
}

int CAction::Unshare()
{
    if (!Device({DEVICE_STATE_INITIALIZING, DEVICE_STATE_SHARED, DEVICE_STATE_IN_USE, DEVICE_STATE_NOT_PLUGGED,
                 DEVICE_STATE_IN_USE_INACTIVE}))
        return m_exit;
    return Report(ApiUnshareDevice(m_device), "USB device has been unshared", "Can not unshare USB device.");
}

int CAction::Disconnect()
{
    if (!Device({DEVICE_STATE_IN_USE, DEVICE_STATE_IN_USE_INACTIVE}))
        return m_exit;
    return Report(ApiDisconnectDevice(m_device), "USB device disconnected from client",
                  "Can not disconnect USB device.");
}

int CAction::AddExclusion()
{
    if (!Device({}))
        return m_exit;
    return Report(ApiAddExclusion(0, m_device), "Device has been added to exclusion list",
                  "Can not add USB device to exclusion list.");
}

int CAction::RemoveExclusion()
{
    if (!Device({}))
        return m_exit;
    return Report(ApiRemoveExclusion(0, m_device), "Device has been removed from exclusion list",
                  "Can not remove USB device from exclusion list.");
}

int CAction::AutoShare()
{
    // One handler serves both auto-share actions, so the action itself chooses on or off.
    bool on = c.action == ACTION_AUTO_SHARE_ON;
    return Report(ApiSetAutoShare(on), on ? "Switched to auto-sharing mode" : "Switched to manual-sharing mode",
                  "Can not change sharing mode.");
}

int CAction::ListDevices()
{
    PrintDeviceList();
    return EXIT_TOOL_SUCCESS;
}

int CAction::ListClients()
{
    PrintClientList();
    return EXIT_TOOL_SUCCESS;
}

int CAction::Info()
{
    PrintServerInfo();
    return EXIT_TOOL_SUCCESS;
}

int CAction::SetTcpPort()
{
    // Checked before the narrowing cast, which would turn 65536 into 0 and -1 into 65535.
    if (c.port < 0 || c.port > 65535)
        return Refuse(kInvalidPort);
    return Report(ApiSetTcpPort(static_cast<uint16_t>(c.port)), "TCP port has been changed",
                  "Can not change TCP port.", EXIT_TOOL_PORT_FAILED);
}

int CAction::CreateCallback()
{
    // The port is judged for the chosen transport before the address, so a bad port is reported
    // first.
    if (!IsValidPortForKind(c.port, c.transportKind))
        return Refuse(kInvalidPort);
    if (!AddressValid())
        return Refuse("Invalid address specified, please check and try again.");
    // An unset port (-1) goes to the daemon as 0.
    return Report(ApiAddCallbackConnection(c.address.c_str(), static_cast<uint16_t>(c.port == -1 ? 0 : c.port),
                                           static_cast<uint32_t>(c.transportKind), nullptr),
                  "Callback connection to remote USB client has been added",
                  "Can not create callback connection to USB client.");
}

// A per-device setting reports bad identifiers first, then a bad argument,
// both before the lookup asks the daemon for the device.
int CAction::SetResetMethod()
{
    if (!CheckDevice())
        return m_exit;
    if (c.value < 0 || c.value > 3)
        return Refuse("Invalid reset method specified, please enter one of the following: hard, soft, replug or "
                      "disabled.");
    if (!LookupDevice({}))
        return m_exit;
    return Report(ApiSetDeviceResetMethod(m_device, static_cast<uint32_t>(c.value)), "Reset method has been set",
                  "Can not set device reset method.");
}

int CAction::SetNickname()
{
    if (!CheckDevice())
        return m_exit;
    // Up to 255 bytes plus the terminator; an empty text is still sent and removes the nickname.
    if (c.text.size() >= 256)
        return Refuse("Invalid nickname specified, please check and try again.");
    if (!LookupDevice({}))
        return m_exit;
    return Report(ApiSetDeviceNickname(m_device, c.text.c_str()),
                  c.text.empty() ? "Nickname has been removed" : "Nickname has been set",
                  "Can not set device nickname.");
}

int CAction::SetTimeout()
{
    if (!Device({}))
        return m_exit;
    // The value is not range-checked here; 0 disables the timeout.
    return Report(ApiSetDeviceTimeout(m_device, static_cast<uint32_t>(c.value)),
                  c.value == 0 ? "Inactivity timeout has been disabled" : "Inactivity timeout has been set",
                  "Can not set device inactivity timeout.");
}

int CAction::ListPolicy()
{
    return Printed(PrintDevicePolicy());
}

int CAction::SetPolicyMode()
{
    if (!ValidMode())
        return Refuse(kInvalidMode);
    return Report(SetDevicePolicyMode(c.value), "Device Policy mode has been set", "Can not set Device Policy mode.");
}

int CAction::AddPolicyRule()
{
    if (!HasPolicyCriteria() || !PolicyCriteriaFit())
        return Refuse(kInvalidRule);
    return Report(AddDevicePolicyRule(c.vendorId, c.productId, c.deviceClass, c.deviceSubclass, c.deviceProtocol,
                                      c.serial, c.usbPort, c.text),
                  "Device Policy rule has been added", "Can not add Device Policy rule.");
}

int CAction::RemovePolicyRule()
{
    // A number from 1 or some criteria must name the rule, and criteria given must fit their
    // fields even when a number is given too.
    if ((c.ruleId < 1 && !HasPolicyCriteria()) || !PolicyCriteriaFit())
        return Refuse(kInvalidRule);
    return Report(RemoveDevicePolicyRule(RuleIndex(), c.vendorId, c.productId, c.deviceClass, c.deviceSubclass,
                                         c.deviceProtocol, c.serial, c.usbPort, c.text),
                  "Device Policy rule has been removed", "Can not remove Device Policy rule.");
}

int CAction::RemoveAllPolicyRules()
{
    return Report(RemoveAllDevicePolicyRules(), "All Device Policy rules have been removed",
                  "Can not remove Device Policy rule.");
}

int CAction::CloseEveryCallback()
{
    return Report(CloseAllCallbacks(), "All callback connections have been closed",
                  "Can not close callback connection to USB client.");
}

int CAction::DisconnectEveryDevice()
{
    return Report(DisconnectAllDevices(), "All USB devices disconnected", "Can not disconnect USB device.");
}

int CAction::Version()
{
    std::printf("%s\n", kVersionLine);
    return EXIT_TOOL_SUCCESS;
}

int CAction::InstanceId()
{
    if (!Device({}))
        return m_exit;
    char text[256] = {};
    uint32_t size = sizeof(text);
    // The zeroed 256-byte buffer passes its full size, terminator included.
    if (ApiGetDeviceInstanceId(0, m_device, text, &size)) {
        std::printf("%s\n", text);
        return EXIT_TOOL_SUCCESS;
    }
    uint32_t location = 0;
    uint32_t code = ApiGetLastError(&location);
    // A device in the wrong state (API_ERROR_DEVICE_STATE) and error 21 print an empty line and
    // still exit with success.
    if (code == API_ERROR_DEVICE_STATE || code == 21) {
        std::printf("\n");
        return EXIT_TOOL_SUCCESS;
    }
    // Any other error is printed with the code and location already read.
    PrintOperationErrorCode(nullptr, c.action, code, location);
    return EXIT_TOOL_FAILED;
}

int CAction::ListAcl()
{
    if (!Device({}))
        return m_exit;
    return Printed(PrintDeviceAcl(m_device));
}

int CAction::SetDeviceAclMode()
{
    // The mode is checked before the device lookup, so a bad mode is refused before the device is
    // looked up.
    if (!ValidMode())
        return Refuse(kInvalidMode);
    if (!Device({}))
        return m_exit;
    return Report(SetAclMode(m_device, c.value), "ACL mode has been set", "Can not set ACL mode.");
}

int CAction::AddAcl()
{
    if (!CheckDevice())
        return m_exit;
    if (c.text.empty())
        return Refuse(kInvalidRule);
    if (!LookupDevice({}))
        return m_exit;
    return Report(AddAclRule(m_device, c.text), "ACL rule has been added", "Can not add ACL rule.");
}

int CAction::RemoveAcl()
{
    if (!CheckDevice())
        return m_exit;
    // Rule 0 is refused outright; -1 means no number was given, and then a rule text is required.
    // Rule 3 becomes index 2; with no number, RuleIndex gives -1 and the text alone names the
    // rule.
    if (c.ruleId == 0 || (c.ruleId == -1 && c.text.empty()))
        return Refuse(kInvalidRule);
    if (!LookupDevice({}))
        return m_exit;
    return Report(RemoveAclRule(m_device, RuleIndex(), c.text), "ACL rule has been removed",
                  "Can not remove ACL rule.");
}

int CAction::RemoveAllAcl()
{
    if (!Device({}))
        return m_exit;
    return Report(RemoveAllAclRules(m_device), "All ACL rules have been removed", "Can not remove ACL rule.");
}

int CAction::ListFilters()
{
    return Printed(PrintIpFilters());
}

int CAction::SetFiltersMode()
{
    if (!ValidMode())
        return Refuse(kInvalidMode);
    return Report(SetIpFilterMode(c.value), "IP Filters mode has been set", "Can not set IP filters mode.");
}

int CAction::AddFilter()
{
    if (c.text.empty())
        return Refuse(kInvalidRule);
    return Report(AddIpFilter(c.text), "IP Filter rule has been added", "Can not add IP filter.");
}

int CAction::RemoveFilter()
{
    // A number below 1 needs a rule text; with no number, index -1 goes along and the text names
    // the filter.
    if (c.ruleId < 1 && c.text.empty())
        return Refuse(kInvalidRule);
    return Report(RemoveIpFilter(RuleIndex(), c.text), "IP Filter rule has been removed",
                  "Can not remove IP filter.");
}

int CAction::RemoveAllFilters()
{
    return Report(RemoveAllIpFilters(), "All IP Filter rules have been removed", "Can not remove IP filter.");
}

// Actions missing here (0, 9, 13, 14, 23, 33 and the client-policy
// actions) show the usage.
const CAction::HandlerEntry CAction::kHandlers[] = {
    {ACTION_SYNTAX_ERROR, &CAction::ParseError},
    {ACTION_MULTIPLE_ACTIONS, &CAction::ParseError},
    {ACTION_UNKNOWN_WORD, &CAction::ParseError},
    {ACTION_SHARE, &CAction::Share},
    {ACTION_UNSHARE, &CAction::Unshare},
    {ACTION_CONNECT, &CAction::Connect},
    {ACTION_CONNECT_TO, &CAction::Connect},
    {ACTION_DISCONNECT, &CAction::Disconnect},
    {ACTION_DISCONNECT_FROM, &CAction::Disconnect},
    {ACTION_ADD_EXCLUSION, &CAction::AddExclusion},
    {ACTION_REMOVE_EXCLUSION, &CAction::RemoveExclusion},
    {ACTION_AUTO_SHARE_ON, &CAction::AutoShare},
    {ACTION_AUTO_SHARE_OFF, &CAction::AutoShare},
    {ACTION_AUTO_CONNECT_ON, &CAction::AutoConnectOn},
    {ACTION_REMOTE_AUTO_CONNECT_ON, &CAction::AutoConnectOn},
    {ACTION_AUTO_CONNECT_OFF, &CAction::AutoConnectOff},
    {ACTION_REMOTE_AUTO_CONNECT_OFF, &CAction::AutoConnectOff},
    {ACTION_LIST_DEVICES, &CAction::ListDevices},
    {ACTION_LIST_LOCAL_DEVICES, &CAction::ListDevices},
    {ACTION_LIST_CLIENTS, &CAction::ListClients},
    {ACTION_INFO, &CAction::Info},
    {ACTION_SET_TCP_PORT, &CAction::SetTcpPort},
    {ACTION_CREATE_CALLBACK, &CAction::CreateCallback},
    {ACTION_CLOSE_CALLBACK, &CAction::CloseCallback},
    {ACTION_SET_RESET_METHOD, &CAction::SetResetMethod},
    {ACTION_SET_NICKNAME, &CAction::SetNickname},
    {ACTION_SET_TIMEOUT, &CAction::SetTimeout},
    {ACTION_LIST_DEVICE_POLICY, &CAction::ListPolicy},
    {ACTION_LIST_SERVER_DEVICE_POLICY, &CAction::ListPolicy},
    {ACTION_SET_DEVICE_POLICY_MODE, &CAction::SetPolicyMode},
    {ACTION_SET_SERVER_DEVICE_POLICY_MODE, &CAction::SetPolicyMode},
    {ACTION_ADD_DEVICE_POLICY_RULE, &CAction::AddPolicyRule},
    {ACTION_ADD_SERVER_DEVICE_POLICY_RULE, &CAction::AddPolicyRule},
    {ACTION_REMOVE_DEVICE_POLICY_RULE, &CAction::RemovePolicyRule},
    {ACTION_REMOVE_SERVER_DEVICE_POLICY_RULE, &CAction::RemovePolicyRule},
    {ACTION_REMOVE_ALL_DEVICE_POLICY_RULES, &CAction::RemoveAllPolicyRules},
    {ACTION_REMOVE_ALL_SERVER_DEVICE_POLICY_RULES, &CAction::RemoveAllPolicyRules},
    {ACTION_CLOSE_ALL_CALLBACKS, &CAction::CloseEveryCallback},
    {ACTION_DISCONNECT_ALL, &CAction::DisconnectEveryDevice},
    {ACTION_VERSION, &CAction::Version},
    {ACTION_PNP_INSTANCE_ID, &CAction::InstanceId},
    {ACTION_LIST_ACL, &CAction::ListAcl},
    {ACTION_SET_ACL_MODE, &CAction::SetDeviceAclMode},
    {ACTION_ADD_ACL, &CAction::AddAcl},
    {ACTION_REMOVE_ACL, &CAction::RemoveAcl},
    {ACTION_REMOVE_ALL_ACL, &CAction::RemoveAllAcl},
    {ACTION_LIST_IP_FILTERS, &CAction::ListFilters},
    {ACTION_SET_IP_FILTERS_MODE, &CAction::SetFiltersMode},
    {ACTION_ADD_IP_FILTER, &CAction::AddFilter},
    {ACTION_REMOVE_IP_FILTER, &CAction::RemoveFilter},
    {ACTION_REMOVE_ALL_IP_FILTERS, &CAction::RemoveAllFilters},
};

int CAction::Run()
{
    // Linear search over the table; the first entry matching the parsed action runs, and several
    // actions share one handler.
    for (const HandlerEntry& entry : kHandlers) {
        if (entry.action == c.action)
            return (this->*entry.handler)();
    }
    // Any action without an entry ends here with the usage and a usage exit.
    PrintUsage();
    return EXIT_TOOL_USAGE;
}

} // namespace

int RunCalvix(int argc, char** argv)
{
    CCommandLine commandLine(argc, argv);
    ParsedCommand command;
    commandLine.Parse(command);

    // The API opens for every action, the usage and the parse errors too.
    if (!ApiOpen(false)) {
        uint32_t location = 0;
        uint32_t code = ApiGetLastError(&location);
        // Only a version mismatch and an unreachable or starting daemon get their own text; every
        // open failure exits with EXIT_TOOL_NO_DAEMON and returns before ApiClose.
        if (code == API_ERROR_VERSION) {
            PrintErrorBlock("Incompatible daemon version! Please re-install the program.");
        } else if (code == API_ERROR_CONNECT_FAILED || code == API_ERROR_SERVICE_NOT_ACTIVE) {
            PrintErrorBlock("Can not connect to %s daemon.\nPlease make sure the daemon is running. If not, you can "
                            "try\nstarting it manually. In case of failure, please check log file\nat %s and contact "
                            "our support team.",
                            kProductName, kEventLogPath);
        } else {
            PrintOperationErrorCode("Command line initialization error.", 0, code, location);
        }
        return EXIT_TOOL_NO_DAEMON;
    }
    // The temporary CAction borrows command, which lives until this function returns; ApiClose
    // runs after every handler, whatever exit code it returned.
    int exitCode = CAction(command).Run();
    ApiClose();
    return exitCode;
}
