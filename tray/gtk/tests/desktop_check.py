#!/usr/bin/python3
"""Desktop check of dorv-tray, run inside `xvfb-run -a dbus-run-session --`.

Stand-ins on the private session bus: a StatusNotifier watcher that reads the tray's item and
clicks its menu items through the dbusmenu interface, and a notification server that records
what it is sent. A small panel window shows the item's icon and its menu, and the screen is
saved as a PNG.

    desktop_check.py DORV_TRAY RELAY_PY SCREENSHOT.png
"""
import json, os, subprocess, sys, tempfile, time

import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gio, GLib, Gtk, GdkPixbuf  # noqa: E402

TRAY, RELAY, SHOT = sys.argv[1:4]

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""
NOTIFY_XML = """<node><interface name="org.freedesktop.Notifications">
 <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
  <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
  <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/></method>
 <method name="GetCapabilities"><arg type="as" direction="out"/></method>
 <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
  <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
 <method name="CloseNotification"><arg type="u" direction="in"/></method>
</interface></node>"""

items, notes = [], []


def watcher_call(conn, sender, path, iface, method, params, inv):
    if method == "RegisterStatusNotifierItem":
        arg = params.unpack()[0]
        # An item names either its object path (on the caller's connection) or its bus name.
        items.append((sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem"))
    inv.return_value(None)


def watcher_prop(conn, sender, path, iface, name):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", [s + p for s, p in items]),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[name]


def notify_call(conn, sender, path, iface, method, params, inv):
    if method == "Notify":
        p = params.unpack()
        notes.append({"summary": p[3], "body": p[4]})
        inv.return_value(GLib.Variant("(u)", (len(notes),)))
    elif method == "GetCapabilities":
        inv.return_value(GLib.Variant("(as)", (["body", "body-markup"],)))
    elif method == "GetServerInformation":
        inv.return_value(GLib.Variant("(ssss)", ("stand-in", "dorv", "1", "1.2")))
    else:
        inv.return_value(None)


bus = Gio.bus_get_sync(Gio.BusType.SESSION)
for name, xml, call, prop in (("org.kde.StatusNotifierWatcher", WATCHER_XML, watcher_call, watcher_prop),
                              ("org.freedesktop.Notifications", NOTIFY_XML, notify_call, None)):
    node = Gio.DBusNodeInfo.new_for_xml(xml)
    path = "/StatusNotifierWatcher" if "kde" in name else "/org/freedesktop/Notifications"
    bus.register_object(path, node.interfaces[0], call, prop, None)
    Gio.bus_own_name_on_connection(bus, name, Gio.BusNameOwnerFlags.NONE, None, None)


def pump(seconds, until=lambda: False):
    end = time.time() + seconds
    ctx = GLib.MainContext.default()
    while time.time() < end and not until():
        ctx.iteration(False)
        time.sleep(0.01)
    return until()


def fail(msg):
    print("FAIL:", msg)
    sys.exit(1)


tmp = tempfile.mkdtemp(prefix="dorv-tray-desktop-")
home, run = os.path.join(tmp, "config"), os.path.join(tmp, "run")
os.makedirs(os.path.join(home, "dorv"))
os.makedirs(run, mode=0o700)
devices = [{"id": "dev_web", "name": "web", "tags": ["prod"], "status": "active", "connectedAt": 2,
            "platform": "linux", "agentVersion": "0.2.56",
            "services": [{"name": "site", "type": "http", "port": 8080, "enabled": True},
                         {"name": "ssh", "type": "ssh", "port": 22, "enabled": True}]},
           {"id": "dev_db", "name": "db", "tags": ["prod"], "status": "active", "connectedAt": 2,
            "services": [{"name": "ssh", "type": "ssh", "port": 22, "enabled": True}]},
           {"id": "dev_old", "name": "old-laptop", "tags": [], "status": "active", "connectedAt": 1,
            "disconnectedAt": 5, "lastSeenAt": 1700000000000, "services": []}]
with open(os.path.join(tmp, "seed.json"), "w") as f:
    json.dump({"devices": devices, "live": {"dev_web": {"status": "online"}, "dev_db": {"status": "online"}}}, f)
relay = subprocess.Popen([sys.executable, RELAY, "--port", "0", "--seed", os.path.join(tmp, "seed.json"),
                          "--log", os.path.join(tmp, "relay.log")], stdout=subprocess.PIPE, text=True)
port = int(relay.stdout.readline())
cfg = os.path.join(home, "dorv", "config.json")
with open(cfg, "w") as f:
    json.dump({"relay_url": "http://127.0.0.1:%d" % port, "api_token": "lab-token", "email": "ann@lab.test"}, f)
# A number left behind that now belongs to a running program (this one) must not stop the start.
with open(os.path.join(home, "dorv", "tray.pid"), "w") as f:
    f.write(str(os.getpid()))

env = dict(os.environ, XDG_CONFIG_HOME=home, XDG_RUNTIME_DIR=run, HOME=tmp, NO_AT_BRIDGE="1")
tray = subprocess.Popen([TRAY], env=env)
try:
    if not pump(20, lambda: items):
        fail("the tray registered no StatusNotifier item")
    service, path = items[0]
    with open(os.path.join(home, "dorv", "tray.pid")) as f:
        if f.read() != str(tray.pid):
            fail("tray.pid does not hold the running tray's id")

    def props():
        v = bus.call_sync(service, path, "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None, 0, 3000, None)
        return v.unpack()[0]

    def layout():
        menu = props()["Menu"]
        v = bus.call_sync(service, menu, "com.canonical.dbusmenu", "GetLayout",
                          GLib.Variant("(iias)", (0, -1, [])), None, 0, 3000, None)
        return v.unpack()[1]

    def click_quit():
        """Clicks "Quit dorv" as a panel does. The tray may leave the bus before its answer to the
        click goes out (the bus then says NoReply); whether it ended, and how, is checked after."""
        quit_id = find(layout(), "Quit dorv")
        try:
            bus.call_sync(service, props()["Menu"], "com.canonical.dbusmenu", "Event",
                          GLib.Variant("(isvu)", (quit_id, "clicked", GLib.Variant("s", ""), 0)), None, 0, 3000,
                          None)
        except GLib.GError as e:
            if "NoReply" not in e.message:
                raise

    def labels(node, out):
        out.append(node[1].get("label", ""))
        for c in node[2]:
            labels(c, out)
        return out

    if not pump(20, lambda: "web" in labels(layout(), [])):
        fail("the menu never listed the fixture's devices: %s" % labels(layout(), []))
    p = props()
    if p.get("Title") != "dorv \u2014 off":
        fail("title (tooltip) %r" % p.get("Title"))
    print("item:", p.get("IconName"), p.get("Title"))

    # A second tray leaves at once with status 0 and says why in tray.log.
    second = subprocess.run([TRAY], env=env, timeout=20)
    with open(os.path.join(home, "dorv", "tray.log")) as f:
        log = f.read()
    if second.returncode != 0 or "another dorv tray is running; exiting" not in log:
        fail("second tray: status %d, log:\n%s" % (second.returncode, log))
    if "dorv tray started" not in log:
        fail("no start line in tray.log")

    # The panel stand-in: the item's icon and its menu, opened, as a panel would show them.
    win = Gtk.Window(type=Gtk.WindowType.POPUP)
    win.move(900, 0)
    box = Gtk.Box()
    icon = os.path.join(p["IconThemePath"], p["IconName"] + ".png")
    box.pack_start(Gtk.Image.new_from_file(icon), False, False, 4)
    win.add(box)
    win.show_all()

    def build(node):
        menu = Gtk.Menu()
        for c in node[2]:
            pr = c[1]
            if not pr.get("visible", True):
                continue
            if pr.get("type") == "separator":
                menu.append(Gtk.SeparatorMenuItem())
                continue
            label = pr.get("label", "").replace("_", "")
            if pr.get("toggle-type") == "checkmark":
                mi = Gtk.CheckMenuItem(label=label)
                mi.set_active(pr.get("toggle-state", 0) == 1)
            elif "icon-data" in pr:
                loader = GdkPixbuf.PixbufLoader()
                loader.write(bytes(pr["icon-data"]))
                loader.close()
                mi = Gtk.ImageMenuItem(label=label)
                mi.set_image(Gtk.Image.new_from_pixbuf(loader.get_pixbuf()))
                mi.set_always_show_image(True)
            else:
                mi = Gtk.MenuItem(label=label)
            mi.set_sensitive(pr.get("enabled", True))
            if c[2]:
                mi.set_submenu(build(c))
            menu.append(mi)
        menu.show_all()
        return menu

    top = build(layout())
    top.popup_at_widget(box, 8, 2, None)  # south-west of the icon, menu's north-west corner
    pump(1.5)
    subprocess.run(["import", "-window", "root", SHOT], check=True)
    top.popdown()
    print("screenshot:", SHOT)

    def find(node, label):
        if node[1].get("label", "").replace("_", "") == label:
            return node[0]
        for c in node[2]:
            r = find(c, label)
            if r is not None:
                return r
        return None

    # "Find device…" opens the Find device window, centred across the 1024-pixel screen with its
    # top edge a fifth of the way down.
    find_id = find(layout(), "Find device\u2026")
    bus.call_sync(service, props()["Menu"], "com.canonical.dbusmenu", "Event",
                  GLib.Variant("(isvu)", (find_id, "clicked", GLib.Variant("s", ""), 0)), None, 0, 3000, None)

    def find_window():
        r = subprocess.run(["xwininfo", "-name", "Find device"], capture_output=True, text=True)
        if r.returncode != 0:
            return None
        info = dict(l.strip().split(":", 1) for l in r.stdout.splitlines() if ":" in l and "xwininfo" not in l)
        if info.get("Map State", "").strip() != "IsViewable":
            return None
        return tuple(int(info[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))

    if not pump(20, find_window):
        fail("no Find device window after choosing Find device")
    if find_window() != (212, 153, 600, 440):
        fail("Find device window at %r" % (find_window(),))
    pump(1.5)
    find_shot = SHOT.replace(".png", "-find.png")
    subprocess.run(["import", "-window", "root", find_shot], check=True)
    print("find window:", find_window(), "screenshot:", find_shot)

    # Quit through the menu, as a panel clicks it.
    click_quit()
    if not pump(15, lambda: tray.poll() is not None):
        fail("the tray did not end after Quit")
    if tray.returncode != 0:
        fail("the tray ended with status %d" % tray.returncode)
    # Signed out, the next start shows the sign-in hint once, through the notification server.
    os.remove(cfg)
    del items[:]
    tray = subprocess.Popen([TRAY], env=env)
    if not pump(20, lambda: items and notes):
        fail("no sign-in hint after a signed-out start")
    if notes != [{"summary": "dorv", "body": "Click the ring icon in the menu bar to sign in."}]:
        fail("notifications: %r" % notes)
    service, path = items[0]
    click_quit()
    if not pump(15, lambda: tray.poll() is not None) or tray.returncode != 0:
        fail("the signed-out tray did not end with status 0 after Quit")
    print("PASS")
finally:
    if tray.poll() is None:
        tray.kill()
    relay.terminate()
    relay.wait()
    subprocess.run(["rm", "-rf", tmp])
