#!/usr/bin/python3
# SPDX-License-Identifier: MIT
# A raw MQTT v5 client for the bridge's tests, as a broker user who is no bridge would
# use one: it captures a message with its properties, and publishes any bytes with any
# properties (a replay, a forgery, a flood of topics).
#   mqtt_raw.py capture PORT TOPIC FILE       the first message of TOPIC (retained) into FILE
#   mqtt_raw.py replay PORT TOPIC FILE        publishes FILE's message retained on TOPIC
#   mqtt_raw.py send PORT TOPIC HEX [K V]...  publishes bytes (hex) retained, with properties
#   mqtt_raw.py flood PORT PREFIX COUNT BYTES publishes COUNT retained topics PREFIX0.. of BYTES
#   mqtt_raw.py signed-flood PORT PREFIX COUNT HEXKEY   COUNT retained topics PREFIX0.., each
#                                             the signed line "PREFIXi<TAB>buy<TAB>i"
import hashlib
import hmac
import json
import sys
import threading

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties


def connect(port):
    c = mqtt.Client(protocol=mqtt.MQTTv5)
    c.connect("127.0.0.1", int(port))
    c.loop_start()
    return c


def props(pairs):
    p = Properties(PacketTypes.PUBLISH)
    p.UserProperty = [(k, v) for k, v in pairs]
    return p if pairs else None


def publish(c, topic, payload, pairs):
    info = c.publish(topic, payload, qos=1, retain=True, properties=props(pairs))
    info.wait_for_publish(60)
    if not info.is_published():
        sys.exit("not published on " + topic)


def main():
    cmd, port = sys.argv[1], sys.argv[2]
    if cmd == "capture":
        topic, path = sys.argv[3], sys.argv[4]
        got = threading.Event()
        c = mqtt.Client(protocol=mqtt.MQTTv5)

        def on_message(_c, _u, msg):
            pairs = list(getattr(msg.properties, "UserProperty", []) or [])
            with open(path, "w") as f:
                json.dump({"payload": msg.payload.hex(), "props": pairs}, f)
            got.set()

        c.on_message = on_message
        c.on_connect = lambda c_, u, f, rc, p=None: c_.subscribe(topic, qos=1)
        c.connect("127.0.0.1", int(port))
        c.loop_start()
        if not got.wait(60):
            sys.exit("nothing on " + topic)
        c.loop_stop()
        return
    c = connect(port)
    if cmd == "replay":
        topic, path = sys.argv[3], sys.argv[4]
        with open(path) as f:
            m = json.load(f)
        publish(c, topic, bytes.fromhex(m["payload"]), m["props"])
    elif cmd == "send":
        topic, payload, rest = sys.argv[3], bytes.fromhex(sys.argv[4]), sys.argv[5:]
        publish(c, topic, payload, list(zip(rest[0::2], rest[1::2])))
    elif cmd == "flood":
        prefix, count, size = sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
        infos = [c.publish(prefix + str(i), b"x" * size, qos=1, retain=True) for i in range(count)]
        for info in infos:
            info.wait_for_publish(60)
    elif cmd == "signed-flood":
        prefix, count, key = sys.argv[3], int(sys.argv[4]), bytes.fromhex(sys.argv[5])
        name, seq, at = prefix.rsplit("/", 1)[-1], "1", "1700000000000000"
        infos = []
        for i in range(count):
            topic, line = prefix + str(i), "%s%d\tbuy\t%d" % (name, i, i)
            signed = b"\0".join(x.encode() for x in ("orbiquill-signal-1", topic, seq, at, line))
            sig = hmac.new(key, signed, hashlib.sha256).hexdigest()
            p = props([("oq-seq", seq), ("oq-time", at), ("oq-sig", sig)])
            infos.append(c.publish(topic, line.encode(), qos=1, retain=True, properties=p))
        for info in infos:
            info.wait_for_publish(60)
    else:
        sys.exit("unknown command " + cmd)
    c.disconnect()
    c.loop_stop()


main()
