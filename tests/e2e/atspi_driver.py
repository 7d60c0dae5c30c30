#!/usr/bin/python3
"""Drives the console's window as an operator would, through AT-SPI (and X11 for
what AT-SPI does not offer: the window manager's title and the close request).

    atspi_driver.py --pid PID [--timeout S] COMMAND [ARG ...]

Widgets are named by AT-SPI role and accessible name, e.g. "push button"
"Inicializa Tarvik", "text" "memStatus", "list" "lstPortas". Every command waits up
to --timeout seconds for what it needs, prints its result on standard output and
exits 1 with the reason on standard error when it cannot do its job.
"""

import argparse
import re
import sys
import time

import pyatspi
from Xlib import X, display, protocol


# A plain top-level widget shows as a filler; message boxes are dialogs or alerts.
WINDOW_ROLES = ("frame", "filler", "window")


class DriverError(Exception):
    pass


def retry(timeout, attempt, what):
    """Calls attempt() until it returns something other than None or time runs out."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            result = attempt()
            if result is not None:
                return result
        except Exception as error:  # also GLib errors from AT-SPI while the tree changes
            last_error = error
        if time.monotonic() >= deadline:
            reason = f" (last error: {last_error})" if last_error else ""
            raise DriverError(f"timed out after {timeout:g} s waiting for {what}{reason}")
        time.sleep(0.1)


def wait_until(timeout, condition, what):
    retry(timeout, lambda: True if condition() else None, what)


class Console:
    def __init__(self, pid, timeout):
        self.pid = pid
        self.timeout = timeout

    def application(self):
        desktop = pyatspi.Registry.getDesktop(0)
        for app in desktop:
            if app is not None and app.get_process_id() == self.pid:
                return app
        raise DriverError(f"no accessible application with process id {self.pid} on the AT-SPI bus")

    def window(self):
        app = self.application()
        for child in app:
            if child is not None and child.getRoleName() in WINDOW_ROLES:
                return child
        raise DriverError("the console's main window is not on the AT-SPI bus")

    def find(self, role, name, root=None):
        start = root if root is not None else self.window()
        found = next((node for node in walk(start) if node.getRoleName() == role and node.name == name), None)
        if found is None:
            raise DriverError(f'no widget with role "{role}" and name "{name}"')
        return found

    def widget(self, role, name):
        return retry(self.timeout, lambda: self.find(role, name), f'widget "{role}" "{name}"')

    def dialog(self):
        app = self.application()
        for child in app:
            if child is not None and child.getRoleName() in ("dialog", "alert") and child.getState().contains(
                pyatspi.STATE_SHOWING
            ):
                return child
        raise DriverError("no message box is open")


def walk(node):
    yield node
    for child in node:
        if child is not None:
            yield from walk(child)


def describe_widgets(window):
    """One line per accessible object: role, name, extents relative to the window, state, description."""
    origin = window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    lines = []
    for node in walk(window):
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        state = "enabled" if node.getState().contains(pyatspi.STATE_ENABLED) else "disabled"
        geometry = f"{box.x - origin.x} {box.y - origin.y} {box.width} {box.height}"
        lines.append("\t".join([node.getRoleName(), node.name, geometry, state, node.description or ""]))
    return lines


def extents(node):
    box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return f"{box.x} {box.y} {box.width} {box.height}"


def is_enabled(node):
    node.clear_cache()
    return node.getState().contains(pyatspi.STATE_ENABLED)


def text_of(node):
    text = node.queryText()
    return text.getText(0, -1)


def press(node):
    if not is_enabled(node):
        raise DriverError(f'"{node.name}" is disabled and cannot be pressed')
    action = node.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    index = names.index("Press") if "Press" in names else 0
    if action.nActions == 0 or not action.doAction(index):
        raise DriverError(f'"{node.name}" refused its press action (actions: {names})')


def list_items(node):
    node.clear_cache()
    return [child.name for child in node if child is not None and child.getRoleName() == "list item"]


def select_item(node, item):
    """Selects the item through AT-SPI Selection or, where Qt offers only Table (Qt 6.4), by its row."""
    items = list_items(node)
    if item not in items:
        raise DriverError(f'"{node.name}" has no item "{item}" (items: {items})')
    index = items.index(item)
    interfaces = node.get_interfaces()
    if "Selection" in interfaces:
        done = node.querySelection().selectChild(index)
    elif "Table" in interfaces:
        done = node.queryTable().addRowSelection(index)
    else:
        raise DriverError(f'"{node.name}" offers neither the Selection nor the Table interface')
    if not done:
        raise DriverError(f'"{node.name}" refused to select item "{item}"')


def selected_items(node):
    items = list_items(node)
    interfaces = node.get_interfaces()
    if "Selection" in interfaces:
        selection = node.querySelection()
        return [selection.getSelectedChild(i).name for i in range(selection.nSelectedChildren)]
    return [items[row] for row in node.queryTable().getSelectedRows() if row < len(items)]


def x_window_of(x_display, pid):
    """The mapped top-level X window of the process (there is no window manager to reparent it)."""
    pid_atom = x_display.intern_atom("_NET_WM_PID")
    for window in x_display.screen().root.query_tree().children:
        prop = window.get_full_property(pid_atom, X.AnyPropertyType)
        if prop is not None and pid in prop.value and window.get_attributes().map_state == X.IsViewable:
            return window
    raise DriverError(f"no mapped top-level X window belongs to process {pid}")


def x_title(x_display, window):
    prop = window.get_full_property(x_display.intern_atom("_NET_WM_NAME"), x_display.intern_atom("UTF8_STRING"))
    if prop is None:
        return window.get_wm_name() or ""
    return prop.value.decode("utf-8") if isinstance(prop.value, bytes) else str(prop.value)


def close_x_window(x_display, window):
    """Asks the window to close the way a window manager does (WM_DELETE_WINDOW)."""
    protocols = x_display.intern_atom("WM_PROTOCOLS")
    delete = x_display.intern_atom("WM_DELETE_WINDOW")
    event = protocol.event.ClientMessage(
        window=window, client_type=protocols, data=(32, [delete, X.CurrentTime, 0, 0, 0])
    )
    window.send_event(event, event_mask=X.NoEventMask)
    # A round trip, not a flush: the driver exits next, and a loaded server
    # that had not yet read the request drops it with the connection.
    x_display.sync()


def wait_window(console, args):
    return extents(retry(console.timeout, console.window, "the console's main window"))


def window(console, args):
    node = console.window()
    return f"{node.name}\n{extents(node)}"


def x_window(console, args):
    x_display = display.Display()
    window = retry(console.timeout, lambda: x_window_of(x_display, console.pid), "the console's X window")
    geometry = window.get_geometry()
    return f"{x_title(x_display, window)}\n{geometry.x} {geometry.y} {geometry.width} {geometry.height}"


def x_close(console, args):
    x_display = display.Display()
    close_x_window(x_display, x_window_of(x_display, console.pid))


def widgets(console, args):
    return "\n".join(describe_widgets(console.window()))


def showing_dialog(console):
    try:
        return console.dialog() is not None
    except DriverError:
        return False


def dialog(console, args):
    node = retry(console.timeout, console.dialog, "a message box")
    texts = [child.name for child in walk(node) if child.getRoleName() == "label"]
    return "\n".join([node.name] + texts)


def dialog_press(console, args):
    node = retry(console.timeout, console.dialog, "a message box")
    press(console.find("push button", args[0], root=node))
    # The press lands a moment later (Qt animates it); until the box is gone
    # the window is blocked, and Qt drops a close request sent to it.
    wait_until(console.timeout, lambda: not showing_dialog(console), "the message box to close")


def widget_extents(console, args):
    return extents(console.widget(*args))


def enabled(console, args):
    return "true" if is_enabled(console.widget(*args)) else "false"


def wait_enabled(console, args):
    role, name, wanted = args
    node = console.widget(role, name)
    wait_until(console.timeout, lambda: is_enabled(node) == (wanted == "true"), f'"{name}" enabled={wanted}')


def press_button(console, args):
    press(console.widget(*args))


def text(console, args):
    return text_of(console.widget(*args))


def set_text(console, args):
    """Replaces the text of an editable field, as an operator typing over it."""
    role, name, wanted = args
    node = console.widget(role, name)
    if not node.queryEditableText().setTextContents(wanted):
        raise DriverError(f'"{name}" refused the text "{wanted}"')
    wait_until(console.timeout, lambda: text_of(node) == wanted, f'"{name}" to read "{wanted}"')


def wait_text(console, args):
    role, name, wanted = args
    node = console.widget(role, name)
    try:
        wait_until(console.timeout, lambda: text_of(node) == wanted, f'"{name}" to read "{wanted}"')
    except DriverError as error:
        raise DriverError(f"{error}; it reads:\n{text_of(node)}") from None


def wait_line(console, args):
    role, name, pattern = args
    node = console.widget(role, name)
    regex = re.compile(pattern)

    def matching_line():
        return next((line for line in text_of(node).splitlines() if regex.search(line)), None)

    try:
        return retry(console.timeout, matching_line, f'a line matching "{pattern}" in "{name}"')
    except DriverError as error:
        raise DriverError(f"{error}\n--- text of {name} ---\n{text_of(node)}") from None


def items(console, args):
    return "\n".join(list_items(console.widget(*args)))


def wait_items(console, args):
    role, name, *wanted = args
    node = console.widget(role, name)

    def matching_items():
        found = list_items(node)
        return found if found == wanted else None

    try:
        return "\n".join(retry(console.timeout, matching_items, f'items {wanted} in "{name}"'))
    except DriverError as error:
        raise DriverError(f"{error}; it holds {list_items(node)}") from None


def select(console, args):
    role, name, item = args
    node = console.widget(role, name)
    select_item(node, item)
    wait_until(console.timeout, lambda: item in selected_items(node), f'"{item}" selected in "{name}"')


def selected(console, args):
    return "\n".join(selected_items(console.widget(*args)))


# name: (function, arguments, or None for a role, a name and any number of items)
COMMANDS = {
    "wait-window": (wait_window, 0),
    "window": (window, 0),
    "x-window": (x_window, 0),
    "x-close": (x_close, 0),
    "widgets": (widgets, 0),
    "dialog": (dialog, 0),
    "dialog-press": (dialog_press, 1),
    "extents": (widget_extents, 2),
    "enabled": (enabled, 2),
    "wait-enabled": (wait_enabled, 3),
    "press": (press_button, 2),
    "text": (text, 2),
    "set-text": (set_text, 3),
    "wait-text": (wait_text, 3),
    "wait-line": (wait_line, 3),
    "items": (items, 2),
    "wait-items": (wait_items, None),
    "select": (select, 3),
    "selected": (selected, 2),
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pid", type=int, required=True, help="process id of the running console")
    parser.add_argument("--timeout", type=float, default=10.0, help="seconds to wait for what a command needs")
    parser.add_argument("command", choices=sorted(COMMANDS))
    parser.add_argument("args", nargs="*")
    options = parser.parse_args()
    command, wanted = COMMANDS[options.command]
    if wanted is not None and len(options.args) != wanted:
        parser.error(f"{options.command} takes {wanted} arguments, got {len(options.args)}")
    if wanted is None and len(options.args) < 2:
        parser.error(f"{options.command} takes a role, a name and the expected items")
    try:
        result = command(Console(options.pid, options.timeout), options.args)
    except DriverError as error:
        print(f"atspi_driver {options.command}: {error}", file=sys.stderr)
        return 1
    if result is not None:
        print(result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
