#!/usr/bin/python3
"""Runs a sipvicious tool (svmap, svwar) from one source address, and notes
what it hears. svwar and svcrack ignore -b, so every socket the tool binds is
bound to SOURCE; the first line of every datagram it receives is appended to
HEARD, one a line.

    /usr/bin/python3 sipvicious_from.py SOURCE HEARD TOOL [ARGUMENT...]
    /usr/bin/python3 sipvicious_from.py 127.0.0.9 heard.txt svwar -e1-40 -p 5094 127.0.0.1
"""
import importlib
import socket
import sys

source, heard_path, tool = sys.argv[1:4]
heard = open(heard_path, "a")
_bind = socket.socket.bind
_recvfrom = socket.socket.recvfrom


def bind(self, address):
    return _bind(self, (source,) + tuple(address[1:]))


def recvfrom(self, *args):
    data, address = _recvfrom(self, *args)
    heard.write(data.split(b"\r\n", 1)[0].decode(errors="replace") + "\n")
    heard.flush()
    return data, address


socket.socket.bind = bind
socket.socket.recvfrom = recvfrom
sys.path.insert(0, "/usr/share/sipvicious")
sys.argv = [tool] + sys.argv[4:]
sys.exit(importlib.import_module("sipvicious." + tool).main())
