/* The boundary between the Windows host program and the application library
 * (data\app.so): plain C, so that neither side needs the other's libraries.
 * Everything crosses on the host's one loop thread. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZELK_APP_BOUNDARY_VERSION 2u
#define ZELK_APP_ENTRY_POINT "zelk_app_main"
/* Optional export, called once before the entry point when the host created
 * a console of its own (not when it attached to its parent's): a library with
 * its own C runtime reopens its standard streams on that console. */
#define ZELK_APP_RESYNC_OUTPUT "zelk_app_resync_output"
typedef void (*ZelkResyncOutputFn)(void);

/* The answer to one message: its bytes, or size 0 when nothing answered. */
typedef void (*ZelkReplyFn)(void* replyContext, const uint8_t* bytes, size_t size);

/* One message arriving on a channel; `reply` is called once, now or later. */
typedef void (*ZelkMessageHandlerFn)(void* handlerContext, const uint8_t* bytes, size_t size,
                                     ZelkReplyFn reply, void* replyContext);

typedef void (*ZelkTaskFn)(void* taskContext);

/* What the host offers the application. */
typedef struct ZelkHostApi {
  uint32_t version; /* ZELK_APP_BOUNDARY_VERSION */
  uint32_t argumentCount;
  const char* const* arguments; /* UTF-8, NUL-terminated, in command-line order */
  const char* dataFolder;       /* UTF-8 */
  void* host;                   /* passed back on every call below */
  void* topLevelWindow;         /* the host's top-level window (HWND) */
  /* Sends a message on a channel; the reply (may be null) arrives later on
   * the loop, never inside this call. */
  void (*send)(void* host, const char* channel, const uint8_t* bytes, size_t size, ZelkReplyFn reply,
               void* replyContext);
  /* Installs, or with a null handler removes, the application's handler of a
   * channel; messages are delivered later on the loop. */
  void (*setHandler)(void* host, const char* channel, ZelkMessageHandlerFn handler, void* handlerContext);
  /* Runs a task later on the loop. */
  void (*postTask)(void* host, ZelkTaskFn task, void* taskContext);
  /* Ends the program: the host destroys its top-level window (and with it
   * calls shutDown) once its own loop is back at its top, where no call of
   * the application is on the stack. A nested loop (a modal dialog's, a
   * native file dialog's) may meanwhile dispatch anything; the application
   * closes such dialogs so that their loops return. */
  void (*endProgram)(void* host);
} ZelkHostApi;

/* What the application gives back from its entry point. */
typedef struct ZelkAppView {
  void* app;        /* passed back on every call below */
  void* viewWindow; /* the view's window (HWND), embedded in the top-level window; required */
  /* Offered every top-level window message first; nonzero when handled, the
   * message's result in *result. May be null. */
  int (*messageHook)(void* app, void* window, uint32_t message, uintptr_t wParam, intptr_t lParam,
                     intptr_t* result);
  void (*reloadFonts)(void* app); /* the system's fonts changed; may be null */
  void (*shutDown)(void* app);    /* the last call: the application releases everything; may be null */
  /* The session ends and the process is about to be ended from outside:
   * what the application must do before any end (its log written, a system
   * proxy still its own given back) happens now, inside this call, and
   * nothing is released. May be null. */
  void (*runEndActions)(void* app);
} ZelkAppView;

/* The entry point: 0 with *view filled in starts the application; anything
 * else fails the start. */
typedef int (*ZelkAppMainFn)(const ZelkHostApi* host, ZelkAppView* view);

#ifdef __cplusplus
}
#endif
