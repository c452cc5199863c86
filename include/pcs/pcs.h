/* pcs/pcs.h  (installed as <pcs/pcs.h>)
 *
 * The PCS client library as a C interface, for a host in any compiler or
 * language: plain functions with unmangled names (__cdecl on Windows), plain
 * records, integer results, nothing that the host must free and nothing that
 * the library frees of the host's. It compiles as C11 and as C++.
 *
 *   static void on_record(PCS_CALLBACKSTRUCT* r) {
 *     if (r->nReason == PCS_REASON_REPLY) { r->reply.pData, r->reply.nDataLen }
 *     if (r->nReason == PCS_REASON_FAILURE) { pcs_failure_text(r->failure.nResult) }
 *   }
 *
 *   PCS_INITSTRUCT settings = {0};
 *   settings.nLinkMode = PCS_LINK_LAN;
 *   settings.nProxyPort = 80;
 *   if (pcs_start(&settings) != 1) { the library did not start }
 *
 *   pcs_request request = {0};
 *   request.size = sizeof request;
 *   request.host = "pcs.example.org";
 *   request.port = 80;
 *   request.service = "Echo";
 *   request.body = "hello";
 *   request.body_length = 5;
 *   request.callback = on_record;
 *   uint64_t id;
 *   if (pcs_submit(&request, &id) != 0) { not taken; no record follows }
 *
 * Rules for the host:
 * - Every text and body the host passes in is copied before the call returns.
 * - Callbacks run on library threads, several at once when several requests
 *   are in flight. The record and the reply body it points to live only while
 *   the callback runs.
 * - A request's records may come, its final record among them, before
 *   pcs_submit returns: a callback must not wait for the id to be known.
 * - Per request: any number of PCS_REASON_PROXYAUTH records, then any number
 *   of PCS_REASON_PROGRESS records, then exactly one PCS_REASON_REPLY or
 *   PCS_REASON_FAILURE record (the final record).
 * - A request id is never given twice in a process; after its final record
 *   the id names nothing, and cancelling it ends nothing.
 * - There is no stop call: once started, the library runs until the process
 *   ends.
 *
 * The C++ interface, <pcs/pcs_client.h>, shares these records and codes.
 */
#ifndef PCS_PCS_H
#define PCS_PCS_H

#include <stddef.h>
#include <stdint.h>

/* What the module exports: on Windows the DLL's exports (imported by a host
 * that includes this header, unless it links the library statically with
 * PCS_STATIC defined), elsewhere the symbols the shared object shows. */
#if defined(_WIN32)
#if defined(PCS_BUILDING_LIBRARY)
#define PCS_API __declspec(dllexport)
#elif defined(PCS_STATIC)
#define PCS_API
#else
#define PCS_API __declspec(dllimport)
#endif
#elif defined(PCS_BUILDING_LIBRARY)
#define PCS_API __attribute__((visibility("default")))
#else
#define PCS_API
#endif

/* The calling convention of the C functions and of the log callback. */
#if defined(_WIN32)
#define PCS_CALL __cdecl
#else
#define PCS_CALL
#endif

/* Codes are 32-bit: in C++ the enumerations say so, in C an enumeration
 * constant is an int, 32 bits on every system the library runs on. */
#if defined(__cplusplus)
#define PCS_CODE_BASE : int32_t
#else
#define PCS_CODE_BASE
#endif

/* ---- Reason codes: nReason of PCS_CALLBACKSTRUCT ------------------------ */
enum PCS_CODE_BASE {
  PCS_REASON_FAILURE = 0,   /* the request failed; failure.nResult holds the code */
  PCS_REASON_PROGRESS = 1,  /* a block of the reply body arrived */
  PCS_REASON_REPLY = 2,     /* the whole reply body arrived */
  PCS_REASON_LINK = 3,      /* the network link went up (1) or down (0) */
  PCS_REASON_PROXYAUTH = 4, /* the proxy asks for credentials */
};

/* ---- Failure codes: failure.nResult, always negative ------------------- */
enum PCS_CODE_BASE {
  PCS_ERR_BADREQUEST = -1, /* no request, body length without bytes, empty host name */
  PCS_ERR_OFFLINE = -2,    /* the network link is down */
  PCS_ERR_CONNECT = -3,    /* the TCP connection did not complete within its limit */
  PCS_ERR_ABORTED = -4,    /* cancelled, out of its time limit, or the connection is gone */
  PCS_ERR_BADVERSION = -5, /* protocol version refused, or not a PCS server */
  PCS_ERR_BADPLUGIN = -6,  /* the server has no service of that name */
  PCS_ERR_FAILED = -7,     /* any other failed exchange, or no resources */
  PCS_ERR_PROXYAUTH = -8,  /* the proxy asked for authentication; no new attempt */
};

/* ---- Link modes: nLinkMode of PCS_INITSTRUCT ---------------------------- */
enum PCS_CODE_BASE {
  PCS_LINK_NONE = 0,   /* the link stays down; reported down once */
  PCS_LINK_DIALUP = 1, /* the link follows the dial-up connections */
  PCS_LINK_LAN = 2,    /* a permanent network; up when sockets could be started */
  PCS_LINK_AUTO = 3,   /* dial-up when the dial-up service exists, else LAN */
};

/* ---- Proxy modes: bBehindProxy of PCS_INITSTRUCT ------------------------ */
enum PCS_CODE_BASE {
  PCS_PROXY_NONE = 0,   /* every request goes straight to its server */
  PCS_PROXY_FIXED = 1,  /* every request goes through pszProxyHost:nProxyPort */
  PCS_PROXY_SYSTEM = 2, /* each request asks the system's proxy settings which
                           proxy serves http://host:port/, and goes through it
                           or straight as they say */
};

/* Room for a proxy user name or password, NUL included. */
#if defined(__cplusplus)
inline constexpr int PCS_PROXY_TEXT_SIZE = 256;
#else
enum { PCS_PROXY_TEXT_SIZE = 256 };
#endif

/* The variants of a callback record, one per reason. */
typedef struct PCS_FAILUREFIELDS {
  int32_t nResult; /* a PCS_ERR_ code */
} PCS_FAILUREFIELDS;
typedef struct PCS_PROGRESSFIELDS {
  int32_t nResult; /* 0 */
  int32_t nPhase;  /* always 1 */
  uint8_t* pData;  /* start of the reply body received so far */
  uint32_t nDone;  /* body bytes received so far */
  uint32_t nTotal; /* body length the reply announced */
} PCS_PROGRESSFIELDS;
typedef struct PCS_REPLYFIELDS {
  int32_t nResult;   /* 0 */
  uint8_t* pData;    /* the whole body, no terminator; null when empty */
  uint32_t nDataLen; /* its length */
} PCS_REPLYFIELDS;
typedef struct PCS_LINKFIELDS {
  int32_t nResult; /* 1 up, 0 down */
} PCS_LINKFIELDS;
typedef struct PCS_PROXYAUTHFIELDS {
  /* The credentials in use. The callback may overwrite them (at most 255
   * characters and a NUL each) and set bRetry nonzero to try again. */
  char szProxyUser[PCS_PROXY_TEXT_SIZE];
  char szProxyPassword[PCS_PROXY_TEXT_SIZE];
  int32_t bRetry; /* 0 on entry */
} PCS_PROXYAUTHFIELDS;

/* What a callback receives: two common fields, then the variant that nReason
 * chooses. The library zero-fills the whole record before it fills a
 * variant, so fields that a variant does not name read 0. */
typedef struct PCS_CALLBACKSTRUCT {
  int32_t nReason;
  void* pUserData; /* the request's user data, or the settings' for the default callback */
  union {
    PCS_FAILUREFIELDS failure;
    PCS_PROGRESSFIELDS progress;
    PCS_REPLYFIELDS reply;
    PCS_LINKFIELDS link;
    PCS_PROXYAUTHFIELDS proxyAuth;
  };
} PCS_CALLBACKSTRUCT;

/* The library's callback type. The record belongs to the caller and is valid
 * only until the callback returns. __cdecl on Windows whatever the host
 * compiler's default convention, as the functions below. */
typedef void(PCS_CALL* PCS_CALLBACK)(PCS_CALLBACKSTRUCT* record);

/* Start-up settings. The library copies every field and duplicates the texts,
 * so the caller may free the block as soon as the start returns. */
typedef struct PCS_INITSTRUCT {
  int32_t nReserved;            /* kept; nothing reads it */
  void* hInstance;              /* the module that carries the library; kept */
  int32_t nLinkMode;            /* a PCS_LINK_ mode */
  PCS_CALLBACK pfnCallback;     /* default callback: link reports, requests without one */
  void* pUserData;              /* pUserData of records to the default callback */
  int32_t bBehindProxy;         /* a PCS_PROXY_ mode: 1 the proxy below, 2 the system's */
  const char* pszProxyHost;     /* proxy host name or dotted address, or null */
  uint32_t nProxyPort;          /* proxy TCP port */
  const char* pszProxyUser;     /* proxy user (Basic or Digest), or null */
  const char* pszProxyPassword; /* proxy password (Basic or Digest), or null */
} PCS_INITSTRUCT;

/* One request of the C interface. `size` is the caller's sizeof(pcs_request):
 * fields may be added at the end in later versions, and the library takes
 * only sizes it knows. Everything is copied by pcs_submit. */
typedef struct pcs_request {
  uint32_t size;             /* sizeof(pcs_request) */
  const char* host;          /* server name, dotted or [IPv6] address; not empty */
  uint32_t port;             /* server TCP port */
  const char* service;       /* name of the service on the server; not null */
  const void* body;          /* the request body; may be null when body_length is 0 */
  uint32_t body_length;      /* number of body bytes */
  PCS_CALLBACK callback;     /* every record about the request; null: the default callback */
  void* user_data;           /* pUserData of every record about the request */
  uint32_t connect_limit_ms; /* connect within this; 0: 30 s; ends with PCS_ERR_CONNECT */
  uint32_t byte_limit_ms;    /* each reply byte within this; 0: 60 s; ends with PCS_ERR_FAILED */
  uint32_t request_limit_ms; /* the whole request within this; 0: none; ends with PCS_ERR_ABORTED */
} pcs_request;

/* Receives one line of the library's trace, NUL-terminated (usually ending in
 * a newline), valid only during the call; on any library thread. */
typedef void(PCS_CALL* pcs_log_callback)(void* user, const char* line);

#if defined(__cplusplus)
extern "C" {
#endif

/* Starts the library with the settings (copied). 1 running, 0 failed or null
 * settings. While the library runs, 1 at once and new settings are ignored. */
PCS_API int32_t PCS_CALL pcs_start(const PCS_INITSTRUCT* settings);

/* Hands a request to the library. 0: taken, *id set, and exactly one final
 * record follows (after any proxy and progress records); records may come
 * on a library thread before this returns. A negative code: not
 * taken, no record follows; PCS_ERR_BADREQUEST for a null request or id, a
 * size the library does not know, a null or empty host, a null service, or a
 * body length without a body; PCS_ERR_FAILED when the library is not running
 * or no worker could take the request. */
PCS_API int32_t PCS_CALL pcs_submit(const pcs_request* request, uint64_t* id);

/* 1: the request with that id was in flight and now ends with its final
 * record (PCS_ERR_ABORTED, unless its reply won the race). 0: no request with
 * that id is in flight. Never touches another request. */
PCS_API int32_t PCS_CALL pcs_cancel(uint64_t id);

/* Every trace line, and one line per failed request saying its cause in
 * words, go to the callback (with `user`) instead of the default trace
 * channel: the debugger output on Windows, and elsewhere standard error when
 * the environment variable PCS_DEBUG is set (to anything but "0"), else
 * nowhere. A null callback restores that default. When this returns, the
 * hook it replaced is called no more and no call of it is under way on
 * another thread, so what it uses may be freed; called from within the hook,
 * it does not wait for that call itself. It must not be called holding
 * anything the hook waits for. */
PCS_API void PCS_CALL pcs_set_log(pcs_log_callback callback, void* user);

/* A static English sentence for a failure code (any other value: a sentence
 * that says the code is unknown). Never null. */
PCS_API const char* PCS_CALL pcs_failure_text(int32_t code);

/* The library's version, such as "0.1.0". Never null. */
PCS_API const char* PCS_CALL pcs_version(void);

#if defined(__cplusplus)
}
#endif

/* The records' layout is part of the interface, in 32- and 64-bit alike. */
#if defined(__cplusplus)
#define PCS_LAYOUT(condition) static_assert(condition, #condition)
#else
#define PCS_LAYOUT(condition) _Static_assert(condition, #condition)
#endif
#define PCS_BY_WIDTH(bytes32, bytes64) (sizeof(void*) == 4 ? (bytes32) : (bytes64))
PCS_LAYOUT(sizeof(void*) == 4 || sizeof(void*) == 8);
PCS_LAYOUT(sizeof(PCS_FAILUREFIELDS) == 4);
PCS_LAYOUT(sizeof(PCS_PROGRESSFIELDS) == PCS_BY_WIDTH(20, 24));
PCS_LAYOUT(offsetof(PCS_PROGRESSFIELDS, pData) == 8);
PCS_LAYOUT(offsetof(PCS_PROGRESSFIELDS, nDone) == PCS_BY_WIDTH(12, 16));
PCS_LAYOUT(offsetof(PCS_PROGRESSFIELDS, nTotal) == PCS_BY_WIDTH(16, 20));
PCS_LAYOUT(sizeof(PCS_REPLYFIELDS) == PCS_BY_WIDTH(12, 24));
PCS_LAYOUT(offsetof(PCS_REPLYFIELDS, pData) == PCS_BY_WIDTH(4, 8));
PCS_LAYOUT(offsetof(PCS_REPLYFIELDS, nDataLen) == PCS_BY_WIDTH(8, 16));
PCS_LAYOUT(sizeof(PCS_LINKFIELDS) == 4);
PCS_LAYOUT(sizeof(PCS_PROXYAUTHFIELDS) == 516);
PCS_LAYOUT(offsetof(PCS_PROXYAUTHFIELDS, szProxyPassword) == 256);
PCS_LAYOUT(offsetof(PCS_PROXYAUTHFIELDS, bRetry) == 512);
PCS_LAYOUT(offsetof(PCS_CALLBACKSTRUCT, pUserData) == PCS_BY_WIDTH(4, 8));
PCS_LAYOUT(offsetof(PCS_CALLBACKSTRUCT, failure) == PCS_BY_WIDTH(8, 16));
PCS_LAYOUT(sizeof(PCS_CALLBACKSTRUCT) == PCS_BY_WIDTH(524, 536));
PCS_LAYOUT(sizeof(PCS_INITSTRUCT) == PCS_BY_WIDTH(40, 80));
PCS_LAYOUT(offsetof(PCS_INITSTRUCT, hInstance) == PCS_BY_WIDTH(4, 8));
PCS_LAYOUT(offsetof(PCS_INITSTRUCT, nLinkMode) == PCS_BY_WIDTH(8, 16));
PCS_LAYOUT(offsetof(PCS_INITSTRUCT, pfnCallback) == PCS_BY_WIDTH(12, 24));
PCS_LAYOUT(offsetof(PCS_INITSTRUCT, pUserData) == PCS_BY_WIDTH(16, 32));
PCS_LAYOUT(offsetof(PCS_INITSTRUCT, bBehindProxy) == PCS_BY_WIDTH(20, 40));
PCS_LAYOUT(offsetof(PCS_INITSTRUCT, pszProxyHost) == PCS_BY_WIDTH(24, 48));
PCS_LAYOUT(offsetof(PCS_INITSTRUCT, nProxyPort) == PCS_BY_WIDTH(28, 56));
PCS_LAYOUT(offsetof(PCS_INITSTRUCT, pszProxyUser) == PCS_BY_WIDTH(32, 64));
PCS_LAYOUT(offsetof(PCS_INITSTRUCT, pszProxyPassword) == PCS_BY_WIDTH(36, 72));
PCS_LAYOUT(sizeof(pcs_request) == PCS_BY_WIDTH(44, 80));
PCS_LAYOUT(offsetof(pcs_request, host) == PCS_BY_WIDTH(4, 8));
PCS_LAYOUT(offsetof(pcs_request, port) == PCS_BY_WIDTH(8, 16));
PCS_LAYOUT(offsetof(pcs_request, service) == PCS_BY_WIDTH(12, 24));
PCS_LAYOUT(offsetof(pcs_request, body) == PCS_BY_WIDTH(16, 32));
PCS_LAYOUT(offsetof(pcs_request, body_length) == PCS_BY_WIDTH(20, 40));
PCS_LAYOUT(offsetof(pcs_request, callback) == PCS_BY_WIDTH(24, 48));
PCS_LAYOUT(offsetof(pcs_request, user_data) == PCS_BY_WIDTH(28, 56));
PCS_LAYOUT(offsetof(pcs_request, connect_limit_ms) == PCS_BY_WIDTH(32, 64));
PCS_LAYOUT(offsetof(pcs_request, byte_limit_ms) == PCS_BY_WIDTH(36, 68));
PCS_LAYOUT(offsetof(pcs_request, request_limit_ms) == PCS_BY_WIDTH(40, 72));
#undef PCS_BY_WIDTH
#undef PCS_LAYOUT

#endif /* PCS_PCS_H */
