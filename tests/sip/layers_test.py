#!/usr/bin/python3
"""The SIP board's folders include one another only as their libraries link.

A folder's library compiles with the include paths of everything below it that
it links, and of what those link in turn: a header two folders down would
compile. This reads every quoted include of every folder and holds it against
the folder's own links, and the system headers of the codec and SRTP libraries
against the one folder that links each.

layers_test.py SIP_DIR FOLDER=LINKED[,LINKED...] ... -- PREFIX=FOLDER ...
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def library_folder(library, folders):
    """tarvik_sip_calls is calls/; tarvik_sip is service/."""
    if library == "tarvik_sip":
        return "service"
    name = library.removeprefix("tarvik_sip_")
    return name if name != library and name in folders else None


def main(arguments):
    sip_dir = arguments[0]
    split = arguments.index("--")
    links = {}
    for rule in arguments[1:split]:
        folder, _, linked = rule.partition("=")
        links[folder] = set(filter(None, linked.split(",")))
    system_owner = dict(rule.split("=", 1) for rule in arguments[split + 1:])

    home = {}  # header name: the folder that holds it
    for folder in links:
        for name in os.listdir(os.path.join(sip_dir, folder)):
            if name.endswith(".h"):
                assert name not in home, f"{name} is in both {home[name]}/ and {folder}/"
                home[name] = folder
    allowed = {folder: {folder} | {library_folder(lib, links) for lib in linked} - {None}
               for folder, linked in links.items()}

    faults = []
    for folder in links:
        for name in sorted(os.listdir(os.path.join(sip_dir, folder))):
            if not name.endswith((".h", ".cpp")):
                continue
            text = open(os.path.join(sip_dir, folder, name), encoding="utf-8").read()
            for quote, included in INCLUDE.findall(text):
                owner = home.get(included) if quote == '"' else next(
                    (owner for prefix, owner in system_owner.items() if included.startswith(prefix)), None)
                if owner is not None and owner not in allowed[folder]:
                    faults.append(f"{folder}/{name} includes {included}, of {owner}/, "
                                  f"which {folder}/ does not link")
    for fault in faults:
        print(fault)
    checked = sum(1 for folder in links for name in os.listdir(os.path.join(sip_dir, folder)))
    print(f"{len(links)} folders, {checked} files, {len(faults)} includes running the wrong way")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
