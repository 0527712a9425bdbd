// catalogue.h: the numbers of the module's options and messages, with the arguments each
// message receives. The operator's message file supplies the texts; this table is the contract
// those texts must keep (tests check the shipped file against it).
#ifndef BBSHOST_STATE_CATALOGUE_H_
#define BBSHOST_STATE_CATALOGUE_H_

namespace vacat {

// Options, read once at start-up. The bounds of the numeric ones are declared in the
// module's definition file (HBKVACAT.MDF) alone; the host keeps the values within them.
enum Option : int {
  kOptUserKey = 2,          // key to enter the module and plan a vacation
  kOptSysopKey = 3,         // key of the sysop commands; its holders' vacations are free
  kOptTimerSeconds = 4,     // seconds between runs of the date-change timer
  kOptReminderDays = 6,     // days before a start from which logons are reminded
  kOptMinVacationDays = 7,  // fewest days from start to end of a user's own vacation
  kOptCreditPrice = 8,      // price in credits
  kOptDayPrice = 9,         // price in class days
};

// Messages. Argument kinds: 's' a text (date texts, user-IDs, credits as text), 'd' a number.
enum Msg : int {
  kMsgIntro = 11,            // -
  kMsgHalted = 12,           // -
  kMsgReminder = 13,         // start, end
  kMsgMenuHeading = 14,      // -
  kMsgMenuView = 15,         // -
  kMsgMenuChange = 16,       // -
  kMsgMenuPlan = 17,         // -
  kMsgMenuSysopList = 18,    // -
  kMsgMenuSysopEdit = 19,    // -
  kMsgMenuSysopOther = 20,   // -
  kMsgMenuHelp = 21,         // -
  kMsgMenuExit = 22,         // -
  kMsgMenuPrompt = 23,       // -
  kMsgAskStart = 24,         // earliest, latest
  kMsgAskEnd = 25,           // earliest, latest
  kMsgAskEndAgain = 26,      // earliest, latest
  kMsgNoEntry = 27,          // -
  kMsgYourVacation = 28,     // start, end
  kMsgChangeMenu = 29,       // -
  kMsgChangeHelp = 30,       // -
  kMsgHelpLimits = 31,       // 365, min_vacation_days, 999
  kMsgHelpPrices = 32,       // credit_price, day_price
  kMsgHelpStart = 33,        // -
  kMsgHelpEnd = 34,          // -
  kMsgCannotPay = 35,        // credit_price, credits text, day_price, days
  kMsgOutOfRange = 36,       // earliest, latest
  kMsgNotADate = 37,         // -
  kMsgCreated = 38,          // start, end
  kMsgListHeading = 39,      // -
  kMsgListLine = 40,         // user-ID, start, end
  kMsgListEmpty = 41,        // -
  kMsgCancelled = 42,        // -
  kMsgStartChanged = 43,     // new start
  kMsgEndChanged = 44,       // new end
  kMsgHelpNewStart = 45,     // -
  kMsgHelpNewEnd = 46,       // 998
  kMsgAskOtherUser = 47,     // -
  kMsgAskEditUser = 48,      // -
  kMsgHelpOtherUser = 49,    // -
  kMsgHelpEditUser = 50,     // -
  kMsgNoVacationOf = 51,     // user-ID
  kMsgReplace = 52,          // user-ID, start, end
  kMsgHelpReplace = 53,      // user-ID
  kMsgVacationGone = 54,     // -
  kMsgNoAccount = 55,        // user-ID as typed
  kMsgTheirVacation = 56,    // user-ID, start, end
  kMsgNoVacationFor = 57,    // user-ID
  kMsgViewDelete = 58,       // -
  kMsgViewNotStarted = 59,   // -
  kMsgViewChangeStart = 60,  // -
  kMsgViewChangeEnd = 61,    // -
  kMsgViewOtherUser = 62,    // -
  kMsgDeleted = 63,          // user-ID
  kMsgHelpView = 64,         // 998
  kMsgAskNewStartOf = 65,    // user-ID, start, end, lowest, highest
  kMsgHelpNewStartOf = 66,   // user-ID
  kMsgHelpStartFor = 67,     // user-ID
  kMsgHelpEndFor = 68,       // user-ID
  kMsgAskStartFor = 69,      // user-ID, lowest, highest
  kMsgStartChangedOf = 70,   // user-ID, new start
  kMsgMakeFree = 71,         // user-ID
  kMsgUserPays = 72,         // user-ID
  kMsgNotSetUp = 73,         // user-ID
  kMsgSetUp = 74,            // user-ID, start, end
  kMsgAskEndFor = 75,        // user-ID, lowest, highest
  kMsgAskNewEndOf = 76,      // user-ID, start, end, lowest, highest
  kMsgHelpNewEndOf = 77,     // -
  kMsgEndChangedOf = 78,     // user-ID, new end
  kMsgFarewell = 79,         // user-ID
};

inline constexpr int kFirstMessage = 11;
inline constexpr int kLastMessage = 79;

struct MessageSpec {
  int number;
  const char* args;  // one letter per argument, in order
};

// Every message with the kinds of its arguments, in number order.
inline constexpr MessageSpec kMessageSpecs[] = {
    {11, ""},    {12, ""},    {13, "ss"},    {14, ""},     {15, ""},   {16, ""},      {17, ""},
    {18, ""},    {19, ""},    {20, ""},      {21, ""},     {22, ""},   {23, ""},      {24, "ss"},
    {25, "ss"},  {26, "ss"},  {27, ""},      {28, "ss"},   {29, ""},   {30, ""},      {31, "ddd"},
    {32, "dd"},  {33, ""},    {34, ""},      {35, "dsdd"}, {36, "ss"}, {37, ""},      {38, "ss"},
    {39, ""},    {40, "sss"}, {41, ""},      {42, ""},     {43, "s"},  {44, "s"},     {45, ""},
    {46, "d"},   {47, ""},    {48, ""},      {49, ""},     {50, ""},   {51, "s"},     {52, "sss"},
    {53, "s"},   {54, ""},    {55, "s"},     {56, "sss"},  {57, "s"},  {58, ""},      {59, ""},
    {60, ""},    {61, ""},    {62, ""},      {63, "s"},    {64, "d"},  {65, "sssss"}, {66, "s"},
    {67, "s"},   {68, "s"},   {69, "sss"},   {70, "ss"},   {71, "s"},  {72, "s"},     {73, "s"},
    {74, "sss"}, {75, "sss"}, {76, "sssss"}, {77, ""},     {78, "ss"}, {79, "s"},
};
static_assert(sizeof(kMessageSpecs) / sizeof(kMessageSpecs[0]) == kLastMessage - kFirstMessage + 1);

}  // namespace vacat

#endif  // BBSHOST_STATE_CATALOGUE_H_
