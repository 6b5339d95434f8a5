// The X11 platform is three files: display/grafik.cpp (this: the window),
// display/fps.cpp (the pacer), sound/oss.cpp (the device, the player, the
// signals and the tick clock).
#include "platform.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/alloc.hpp"

pixel* buffer = nullptr;

namespace {
Display* dis = nullptr;
int disDepth = -1;
Window winRoot = 0;
Window win = 0;
GC gc = nullptr;
XImage* xim = nullptr;
XSetWindowAttributes winAttr{};
XSizeHints winHint{};
XGCValues gcVal{};

Atom wm_protocols = 0;
Atom wm_delete = 0;  // the window manager's polite close, taken as the end

constexpr long frame_bytes = 4L * pitch * screen_h;

// Without the window there is nothing to show: the player is stopped and
// the device closed as at the end, but it is a failure. Never returns.
[[noreturn]] void lost(const char* what) {
    std::fputs(what, stderr);
    oss_close();
    std::exit(1);
}

// The server gone, or the connection cut by it (xkill, a window manager's
// last resort). Xlib's own line would blame whatever errno last held.
int lost_server(Display*) { lost("Fehler: Verbindung zum X-Server verloren!\n"); }

// Another client destroying the window shows as the next push failing;
// every other error keeps Xlib's own report and end.
XErrorHandler xlib_error = nullptr;
int x_error(Display* d, XErrorEvent* e) {
    if ((e->error_code == BadWindow || e->error_code == BadDrawable) && e->resourceid == win)
        lost("Fehler: Das Fenster wurde von aussen geschlossen!\n");
    return xlib_error(d, e);
}

// A forked process shares nothing but the sound device: without this a
// player outliving a killed main process would hold the window on screen.
void drop_connection_in_child() {
    // Closes just the descriptor; XCloseDisplay would send requests over the connection the parent
    // still uses.
    if (dis) close(ConnectionNumber(dis));
}

[[noreturn]] void depth_failure() {
    std::fprintf(stderr, "Fehler: Farbtiefe ist %d, nicht 24\n", disDepth);
    // disDepth is still -1 when no display could be opened, and then there is nothing to close.
    if (disDepth > 0) XCloseDisplay(dis);
    std::exit(1);
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "Fehler: %s\n", what);
    if (win) XDestroyWindow(dis, win);
    XCloseDisplay(dis);
    std::exit(1);
}
}  // namespace

void init_x() {
    dis = XOpenDisplay(nullptr);
    disDepth = -1;
    if (!dis) depth_failure();
    pthread_atfork(nullptr, nullptr, drop_connection_in_child);
    const int screen = DefaultScreen(dis);
    disDepth = DefaultDepth(dis, screen);
    winRoot = RootWindow(dis, screen);
    if (disDepth != 24) depth_failure();
    XSetIOErrorHandler(lost_server);
    xlib_error = XSetErrorHandler(x_error);

    winAttr.background_pixel = BlackPixel(dis, screen);
    winAttr.border_pixel = BlackPixel(dis, screen);
    win = XCreateWindow(dis, winRoot, 0, 0, screen_w, screen_h, 0, 24, InputOutput, CopyFromParent,
                        CWBackPixel | CWBorderPixel, &winAttr);
    if (!win) fail("Konnte kein Fenster anlegen!");
    XStoreName(dis, win, "Mirks Effekte Sammlung");
    XSelectInput(dis, win, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask);

    winHint.flags = PPosition | PMinSize | PMaxSize;
    winHint.x = 0;
    winHint.y = 0;
    winHint.min_width = winHint.max_width = screen_w;
    winHint.min_height = winHint.max_height = screen_h;
    XSetWMNormalHints(dis, win, &winHint);
    wm_protocols = XInternAtom(dis, "WM_PROTOCOLS", False);
    wm_delete = XInternAtom(dis, "WM_DELETE_WINDOW", False);
    XSetWMProtocols(dis, win, &wm_delete, 1);

    XClearWindow(dis, win);
    XMapRaised(dis, win);
    XFlush(dis);

    // Zero-filled, so nothing uninitialised can reach the screen.
    buffer = static_cast<pixel*>(lumova_alloc(frame_bytes, alloc_site::framebuffer));
    if (!buffer) fail("No RAM for X-Buffers!");

    xim = XCreateImage(dis, nullptr, disDepth, ZPixmap, 0, reinterpret_cast<char*>(buffer), screen_w,
                       screen_h, 32, 4 * pitch);
    if (!xim) {
        std::free(buffer);
        buffer = nullptr;
        fail("Konnte kein XImage anlegen!");
    }

    gcVal.foreground = 0;
    gcVal.background = 0;
    gc = XCreateGC(dis, win, GCForeground | GCBackground, &gcVal);
    if (!gc) fail("Konnte keinen Grafikkontext anlegen!");
}

int show_x() { return XPutImage(dis, win, gc, xim, 0, 0, 0, 0, screen_w, screen_h); }

int event_x() {
    XEvent ev;
    while (XCheckTypedWindowEvent(dis, win, ClientMessage, &ev))
        if (ev.xclient.message_type == wm_protocols && static_cast<Atom>(ev.xclient.data.l[0]) == wm_delete) return -1;
    return XCheckWindowEvent(dis, win, KeyPressMask, &ev) ? 0 : 1;
}

void close_x() {
    XFreeGC(dis, gc);
    XDestroyImage(xim);  // frees buffer with it
    buffer = nullptr;
    XDestroyWindow(dis, win);
    XCloseDisplay(dis);
    // Cleared because the fork handler stays registered and would otherwise use a closed
    // connection.
    dis = nullptr;
}
