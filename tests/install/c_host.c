/* A host in C, built against the installed <pcs/pcs.h> and library alone: it
 * uses every function of the C interface against a reference PCS server.
 * Usage: c_host SERVER_PORT STALL_PORT [PROXY_PORT]. STALL_PORT is a loopback
 * listener that never accepts; PROXY_PORT, when given, a proxy on loopback
 * that wants the user "aladdin" with the password "open sesame". Prints one
 * line per failed check and ends with 1 then; 0 when all passed. */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif
#include <pcs/pcs.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

/* Runs a series of checks against the library and counts those that fail, so one failure does not
   stop the rest. Each scenario pairs a request from Request with a zeroed Outcome; OnRecord fills
   that Outcome from the library's callback while the main thread polls it, which is why its
   counters are atomic. Order matters in main: the argument checks expect a library that is not yet
   started, and the other scenarios need pcs_start to have succeeded. With a proxy port, the proxy
   exchange takes the place of the reply, cancel, limit and log scenarios. */
static int failures;

/* The do/while wrapper makes the macro a single statement, so it can be the whole body of a for
   loop without braces. The condition is evaluated once, and its source text is what gets printed. */
#define CHECK(condition)                                                   \
  do {                                                                     \
    if (!(condition)) {                                                    \
      printf("%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                          \
    }                                                                      \
  } while (0)

static void SleepMs(int ms) {
#if defined(_WIN32)
  Sleep((DWORD)ms);
#else
  /* nanosleep wants less than a billion nanoseconds, so whole seconds are split off: 1500 ms
     becomes 1 s and 500000000 ns. */
  struct timespec pause = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&pause, NULL);
#endif
}

/* What one request's callback saw. */
typedef struct Outcome {
  /* A count and not a flag, so that a second final record shows up as 2. */
  atomic_int finals;
  atomic_int code; /* the failure code, or 1 for a reply */
  atomic_int progress;
  atomic_int questions;
  /* Counts records that came after the final one, and records with a reason OnRecord does not
     know. */
  atomic_int outOfOrder;
  uint32_t length;
  char head[16]; /* the reply's first bytes */
  int retry;     /* answer the proxy's question with the right credentials */
} Outcome;

/* Runs for each record of a request and finds its Outcome through the user pointer set in Request.
   The test ahead of the switch sees finals as earlier records left it, so a final record does not
   count itself as late. */
static void OnRecord(PCS_CALLBACKSTRUCT* record) {
  Outcome* outcome = (Outcome*)record->pUserData;
  if (atomic_load(&outcome->finals) != 0) atomic_fetch_add(&outcome->outOfOrder, 1);
  switch (record->nReason) {
    case PCS_REASON_PROGRESS:
      atomic_fetch_add(&outcome->progress, 1);
      break;
    case PCS_REASON_PROXYAUTH:
      atomic_fetch_add(&outcome->questions, 1);
      if (outcome->retry) {
        /* The answer travels back inside the record, so it has to be filled in before the callback
           returns. With retry at 0 the question is counted but left unanswered. */
        strcpy(record->proxyAuth.szProxyUser, "aladdin");
        strcpy(record->proxyAuth.szProxyPassword, "open sesame");
        record->proxyAuth.bRetry = 1;
      }
      break;
    case PCS_REASON_REPLY: {
      /* Keeps at most 15 bytes so that the terminator fits: "hello" is kept whole, while a reply
         of 300000 bytes leaves its first 15 here and its full size in length. */
      uint32_t kept = record->reply.nDataLen < sizeof outcome->head - 1 ? record->reply.nDataLen
                                                                        : sizeof outcome->head - 1;
      memcpy(outcome->head, record->reply.pData, kept);
      outcome->head[kept] = '\0';
      outcome->length = record->reply.nDataLen;
      atomic_store(&outcome->code, 1);
      /* Raised last on purpose. head and length are plain fields, and a thread that sees finals
         above 0 may read them only because they were written before this atomic step. */
      atomic_fetch_add(&outcome->finals, 1);
      break;
    }
    case PCS_REASON_FAILURE:
      atomic_store(&outcome->code, record->failure.nResult);
      atomic_fetch_add(&outcome->finals, 1);
      break;
    default:
      atomic_fetch_add(&outcome->outOfOrder, 1);
  }
}

/* Polls in steps of 10 ms. The time counted is the sleep asked for, so the real wait can be
   somewhat longer; the last load also catches a record that arrived during the final sleep. */
static int WaitFinal(Outcome* outcome, int ms) {
  for (int waited = 0; atomic_load(&outcome->finals) == 0 && waited < ms; waited += 10) SleepMs(10);
  return atomic_load(&outcome->finals) != 0;
}

static const char* kLoopback = "127.0.0.1";
static uint32_t serverPort;

/* Fills in a valid request that callers then alter. Zeroing leaves the three time limits at 0
   unless a test sets them. The outcome is passed on as a bare pointer, so it must outlive the
   request's last record. */
static pcs_request Request(const char* service, const char* body, Outcome* outcome) {
  pcs_request request;
  memset(&request, 0, sizeof request);
  request.size = sizeof request;
  request.host = kLoopback;
  request.port = serverPort;
  request.service = service;
  request.body = body;
  request.body_length = (uint32_t)strlen(body);
  request.callback = OnRecord;
  request.user_data = outcome;
  return request;
}

/* Submits and waits for the final record; the code, or 1 for a reply. */
static int Send(pcs_request* request, Outcome* outcome, int ms) {
  /* A result of 0 means that the submission was refused or no final record came within ms; callers
     compare with 1 or a failure code, so it fails their check. */
  uint64_t id = 0;
  if (pcs_submit(request, &id) != 0) return 0;
  if (!WaitFinal(outcome, ms)) return 0;
  SleepMs(20); /* nothing may follow the final record */
  CHECK(atomic_load(&outcome->finals) == 1);
  CHECK(atomic_load(&outcome->outOfOrder) == 0);
  return atomic_load(&outcome->code);
}

/* The log hook: every line, kept as one text. */
static char logText[16384];
/* A small spin lock around the append to logText, so that lines logged by different threads at
   once cannot overwrite each other. */
static atomic_int logLock;
static void OnLogLine(void* user, const char* line) {
  /* A failed exchange writes the value it saw into expected, so the loop sets it back to 0. Left
     at 1, the next try would match a held lock and enter. */
  int expected = 0;
  while (!atomic_compare_exchange_weak(&logLock, &expected, 1)) expected = 0;
  size_t used = strlen(logText);
  /* A line that does not fit is dropped whole, with one byte kept for the terminator: after 16000
     characters a line of 383 still fits and one of 384 does not. The pointer test shows that the
     hook got back the user value it was registered with. */
  if (user == (void*)logText && used + strlen(line) < sizeof logText) strcat(logText, line);
  atomic_store(&logLock, 0);
}

static void ArgumentsAreChecked(void) {
  Outcome outcome;
  memset(&outcome, 0, sizeof outcome);
  pcs_request request = Request("Echo", "x", &outcome);
  /* An arbitrary mark: a refused submission must leave the caller's id as it was. */
  uint64_t id = 7;
  CHECK(pcs_start(NULL) == 0);
  CHECK(pcs_submit(&request, &id) == PCS_ERR_FAILED); /* not started */
  CHECK(id == 7);
  CHECK(pcs_cancel(0) == 0);
  CHECK(pcs_cancel(12345) == 0);
  CHECK(strlen(pcs_version()) > 0);
  for (int32_t code = -8; code <= -1; ++code) {
    CHECK(pcs_failure_text(code) != NULL && strlen(pcs_failure_text(code)) > 10);
  }
  /* Codes just outside the range of -8 to -1, and the extreme one, must still give a text and not
     NULL. */
  CHECK(pcs_failure_text(0) != NULL);
  CHECK(pcs_failure_text(-9) != NULL);
  CHECK(pcs_failure_text(INT32_MIN) != NULL);
  CHECK(strcmp(pcs_failure_text(-3), pcs_failure_text(-4)) != 0);
  pcs_set_log(NULL, NULL);
}

/* Needs a started library, since before that even a good request is refused with another code.
   Each bad copy differs from the good one in a single field, so each refusal has one possible
   cause. */
static void BadRequestsAreRefused(void) {
  Outcome outcome;
  memset(&outcome, 0, sizeof outcome);
  uint64_t id = 0;
  const pcs_request good = Request("Echo", "x", &outcome);
  pcs_request bad[6];
  for (int i = 0; i < 6; ++i) bad[i] = good;
  bad[0].size = 0;
  bad[1].size = sizeof good + 4;
  bad[2].host = NULL;
  bad[3].host = "";
  bad[4].service = NULL;
  bad[5].body = NULL;
  for (int i = 0; i < 6; ++i) CHECK(pcs_submit(&bad[i], &id) == PCS_ERR_BADREQUEST);
  CHECK(pcs_submit(NULL, &id) == PCS_ERR_BADREQUEST);
  CHECK(pcs_submit(&good, NULL) == PCS_ERR_BADREQUEST);
  /* Gives a request that was queued despite its refusal time to reach the callback, which must
     stay silent. */
  SleepMs(50);
  CHECK(atomic_load(&outcome.finals) == 0);
}

static void RepliesAndFailures(void) {
  Outcome small, spooled, unknown;
  memset(&small, 0, sizeof small);
  memset(&spooled, 0, sizeof spooled);
  memset(&unknown, 0, sizeof unknown);
  pcs_request request = Request("Echo", "hello", &small);
  CHECK(Send(&request, &small, 10000) == 1);
  CHECK(strcmp(small.head, "hello") == 0);
  /* The body tells Blob how many bytes to send back. A reply this long must also bring more than
     one progress record on its way. */
  request = Request("Blob", "300000", &spooled);
  CHECK(Send(&request, &spooled, 20000) == 1);
  CHECK(spooled.length == 300000);
  CHECK(strcmp(spooled.head, "abcdefghijklmno") == 0);
  CHECK(atomic_load(&spooled.progress) > 1);
  request = Request("NoSuchService", "x", &unknown);
  CHECK(Send(&request, &unknown, 10000) == PCS_ERR_BADPLUGIN);
}

static void Cancels(void) {
  Outcome slow, next;
  memset(&slow, 0, sizeof slow);
  memset(&next, 0, sizeof next);
  uint64_t id = 0, nextId = 0;
  pcs_request request = Request("Slow", "1000000", &slow);
  CHECK(pcs_submit(&request, &id) == 0);
  /* Waits for the first progress record, so that the cancel meets a request whose reply is already
     arriving. */
  for (int waited = 0; atomic_load(&slow.progress) == 0 && waited < 10000; waited += 10)
    SleepMs(10);
  CHECK(pcs_cancel(id) == 1);
  /* Cancelling does not silence the request: its callback still gets a final record, with the
     abort code. */
  CHECK(WaitFinal(&slow, 10000));
  CHECK(atomic_load(&slow.code) == PCS_ERR_ABORTED);

  /* The ended request's id names nothing, even while another is in flight. */
  request = Request("Blob", "200000", &next);
  CHECK(pcs_submit(&request, &nextId) == 0);
  CHECK(nextId != id);
  CHECK(pcs_cancel(id) == 0);
  CHECK(WaitFinal(&next, 30000));
  CHECK(atomic_load(&next.code) == 1);
  CHECK(pcs_cancel(nextId) == 0);
}

/* A stalling server meets each limit, which ends the request with its code. */
static void Limits(uint32_t stallPort) {
  Outcome connect, byte, whole;
  memset(&connect, 0, sizeof connect);
  memset(&byte, 0, sizeof byte);
  memset(&whole, 0, sizeof whole);
  pcs_request request = Request("Echo", "x", &connect);
  request.port = stallPort;
  /* The limits in this function lie far below Send's 10 seconds, so a request that outlives its
     limit and is still running then shows up as 0. */
  request.connect_limit_ms = 300;
  CHECK(Send(&request, &connect, 10000) == PCS_ERR_CONNECT);
  /* Slow pauses between its pieces longer than each byte may take. */
  request = Request("Slow", "100000", &byte);
  request.byte_limit_ms = 200;
  CHECK(Send(&request, &byte, 10000) == PCS_ERR_FAILED);
  request = Request("Slow", "100000", &whole);
  request.request_limit_ms = 500;
  CHECK(Send(&request, &whole, 10000) == PCS_ERR_ABORTED);
  /* Progress shows that data was arriving when the limit for the whole request ended it. */
  CHECK(atomic_load(&whole.progress) > 0);
}

static void LogHook(void) {
  Outcome refused;
  memset(&refused, 0, sizeof refused);
  pcs_set_log(OnLogLine, logText);
  pcs_request request = Request("Echo", "x", &refused);
  request.port = 1; /* nothing listens on loopback port 1 */
  CHECK(Send(&request, &refused, 10000) == PCS_ERR_CONNECT);
  /* The hook is taken out before logText is read, because the reads below do not take logLock. */
  pcs_set_log(NULL, NULL);
  CHECK(strstr(logText, "refused") != NULL);
  if (strstr(logText, "refused") == NULL) printf("log: %s\n", logText);
}

static void ThroughTheProxy(uint32_t proxyPort) {
  Outcome asked;
  memset(&asked, 0, sizeof asked);
  asked.retry = 1;
  pcs_request request = Request("Echo", "through", &asked);
  CHECK(Send(&request, &asked, 20000) == 1);
  /* One question means that the first answer was accepted; a second would mean that the proxy
     asked again. */
  CHECK(atomic_load(&asked.questions) == 1);
  CHECK(strcmp(asked.head, "through") == 0);
  (void)proxyPort;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    printf("usage: c_host SERVER_PORT STALL_PORT [PROXY_PORT]\n");
    return 2;
  }
  serverPort = (uint32_t)atoi(argv[1]);
  const uint32_t stallPort = (uint32_t)atoi(argv[2]);
  /* 0 stands for no proxy and decides both the settings and the scenarios below. */
  const uint32_t proxyPort = argc > 3 ? (uint32_t)atoi(argv[3]) : 0;

  ArgumentsAreChecked();
  PCS_INITSTRUCT settings;
  memset(&settings, 0, sizeof settings);
  settings.nLinkMode = PCS_LINK_LAN;
  settings.nProxyPort = proxyPort;
  settings.bBehindProxy = proxyPort != 0;
  settings.pszProxyHost = proxyPort != 0 ? kLoopback : NULL;
  CHECK(pcs_start(&settings) == 1);
  /* Starting a library that already runs must report success again. */
  CHECK(pcs_start(&settings) == 1);
  BadRequestsAreRefused();
  if (proxyPort != 0) {
    ThroughTheProxy(proxyPort);
  } else {
    RepliesAndFailures();
    Cancels();
    Limits(stallPort);
    LogHook();
  }
  if (failures != 0) return 1;
  printf("c host passed%s\n", proxyPort != 0 ? " (proxy)" : "");
  return 0;
}
