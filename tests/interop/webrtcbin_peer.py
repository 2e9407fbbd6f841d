#!/usr/bin/env python3
"""An independent WebRTC voice peer: GStreamer's webrtcbin, relay only.

    webrtcbin_peer.py --role offer|answer --turn turn://U:P@HOST:PORT --tone HZ
                      [--record FILE] [--timeout S]

Speaks talvir-voice-probe's signalling as JSON lines on stdin and stdout
({"type":"offer"|"answer","sdp":...}, {"type":"candidate","candidate":...},
{"type":"end-of-candidates"}; the offerer writes first), trickling its own
candidates. It sends a sine at HZ through opusenc and rtpopuspay (payload
type 96) and writes what it decodes to FILE (raw S16LE, mono, 48 kHz). It
runs until its stdin closes, then prints
    {"result":"ok","connect_ms":...,"received":SAMPLES}
or {"result":"error","error":...} and exits 1.
"""
import argparse
import json
import os
import sys
import threading
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

SEND = (
    "audiotestsrc is-live=true wave=sine volume=0.3 freq={tone} ! audioconvert ! audioresample"
    " ! opusenc ! rtpopuspay pt={pt}"
    ' ! capsfilter caps="application/x-rtp,media=audio,encoding-name=OPUS,payload={pt}"'
)
RECEIVE = (
    "rtpopusdepay ! opusdec ! audioconvert ! audioresample"
    " ! audio/x-raw,format=S16LE,layout=interleaved,channels=1,rate=48000"
    " ! appsink name=sink emit-signals=true sync=false"
)


def opus_payload_type(sdp):
    for i in range(sdp.medias_len()):
        media = sdp.get_media(i)
        for j in range(media.formats_len()):
            pt = int(media.get_format(j))
            caps = media.get_caps_from_media(pt)
            if caps and caps.get_structure(0).get_string("encoding-name") in ("OPUS", "opus"):
                return pt
    raise ValueError("no opus in the offer")


class Peer:
    def __init__(self, args):
        self.args = args
        self.loop = GLib.MainLoop()
        self.out_lock = threading.RLock()
        self.error = None
        self.described = False  # our description has gone out
        self.early_candidates = []
        self.applied = None  # both descriptions in place
        self.connected = None
        self.audio = bytearray()
        self.audio_lock = threading.Lock()
        self.input = b""

        self.pipe = Gst.Pipeline.new("peer")
        self.webrtc = Gst.ElementFactory.make("webrtcbin", "webrtc")
        self.webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
        self.webrtc.set_property("ice-transport-policy", GstWebRTC.WebRTCICETransportPolicy.RELAY)
        self.pipe.add(self.webrtc)
        if args.role == "offer":
            self.add_sender(96)
        self.webrtc.set_property("turn-server", args.turn)
        self.webrtc.connect("on-negotiation-needed", self.on_negotiation_needed)
        self.webrtc.connect("on-ice-candidate", self.on_ice_candidate)
        self.webrtc.connect("notify::ice-gathering-state", self.on_gathering)
        self.webrtc.connect("notify::connection-state", self.on_connection)
        self.webrtc.connect("pad-added", self.on_pad_added)
        bus = self.pipe.get_bus()
        bus.add_signal_watch()
        bus.connect("message::error", self.on_bus_error)

    def add_sender(self, pt):
        send = Gst.parse_bin_from_description(SEND.format(tone=self.args.tone, pt=pt), True)
        self.pipe.add(send)
        if not send.link(self.webrtc):
            raise RuntimeError("cannot link the sender")
        send.sync_state_with_parent()

    # Signalling out. webrtcbin calls from its own threads; lines are whole.
    def write(self, message):
        with self.out_lock:
            sys.stdout.write(json.dumps(message) + "\n")
            sys.stdout.flush()

    def fail(self, why):
        if self.error is None:
            self.error = why
        self.loop.quit()

    def on_bus_error(self, _bus, message):
        err, debug = message.parse_error()
        GLib.idle_add(self.fail, "gstreamer: %s (%s)" % (err.message, debug))

    def on_negotiation_needed(self, _element):
        if self.args.role != "offer":
            return
        promise = Gst.Promise.new_with_change_func(self.on_created, "offer")
        self.webrtc.emit("create-offer", None, promise)

    def on_created(self, promise, kind):
        promise.wait()
        reply = promise.get_reply()
        description = reply.get_value(kind) if reply else None
        if description is None:
            GLib.idle_add(self.fail, "webrtcbin made no " + kind)
            return
        self.webrtc.emit("set-local-description", description, Gst.Promise.new())
        self.send_description(kind, description.sdp.as_text())
        if kind == "answer":
            self.applied = time.monotonic()

    # Candidates found before our description went out wait for it, so the
    # description is always the first line (the lock spans both writes).
    def send_description(self, kind, sdp):
        with self.out_lock:
            self.described = True
            self.write({"type": kind, "sdp": sdp})
            for message in self.early_candidates:
                self.write(message)
            self.early_candidates = []

    def send_after_description(self, message):
        with self.out_lock:
            if self.described:
                self.write(message)
            else:
                self.early_candidates.append(message)

    def on_ice_candidate(self, _element, _mline, candidate):
        self.send_after_description({"type": "candidate", "candidate": candidate})

    def on_gathering(self, element, _spec):
        if element.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
            self.send_after_description({"type": "end-of-candidates"})

    def on_connection(self, element, _spec):
        state = element.get_property("connection-state")
        if state == GstWebRTC.WebRTCPeerConnectionState.CONNECTED and self.connected is None:
            self.connected = time.monotonic()
        elif state == GstWebRTC.WebRTCPeerConnectionState.FAILED:
            GLib.idle_add(self.fail, "webrtcbin: connection failed")

    def on_pad_added(self, _element, pad):
        if pad.get_direction() != Gst.PadDirection.SRC:
            return
        receive = Gst.parse_bin_from_description(RECEIVE, True)
        self.pipe.add(receive)
        receive.sync_state_with_parent()
        receive.get_by_name("sink").connect("new-sample", self.on_sample)
        if pad.link(receive.get_static_pad("sink")) != Gst.PadLinkReturn.OK:
            GLib.idle_add(self.fail, "cannot link the received stream")

    def on_sample(self, sink):
        sample = sink.emit("pull-sample")
        buf = sample.get_buffer()
        ok, info = buf.map(Gst.MapFlags.READ)
        if ok:
            with self.audio_lock:
                self.audio += info.data
            buf.unmap(info)
        return Gst.FlowReturn.OK

    # Signalling in.
    def on_stdin(self, fd, _condition):
        chunk = os.read(fd, 65536)
        if not chunk:
            self.loop.quit()
            return False
        self.input += chunk
        while b"\n" in self.input:
            line, self.input = self.input.split(b"\n", 1)
            if line.strip():
                try:
                    self.handle(json.loads(line))
                except (ValueError, KeyError) as e:
                    self.fail("signalling: %s" % e)
                    return False
        return True

    def handle(self, message):
        kind = message["type"]
        if kind in ("offer", "answer"):
            ok, sdp = GstSdp.SDPMessage.new_from_text(message["sdp"])
            if ok != GstSdp.SDPResult.OK:
                raise ValueError("unreadable sdp")
            sdp_type = GstWebRTC.WebRTCSDPType.OFFER if kind == "offer" else GstWebRTC.WebRTCSDPType.ANSWER
            description = GstWebRTC.WebRTCSessionDescription.new(sdp_type, sdp)
            if kind == "offer":
                # As webrtcbin's answerers do: send with the offerer's Opus
                # payload type, so the sender matches the offered line.
                self.add_sender(opus_payload_type(sdp))
                promise = Gst.Promise.new_with_change_func(self.on_offer_set, None)
                self.webrtc.emit("set-remote-description", description, promise)
            else:
                self.webrtc.emit("set-remote-description", description, Gst.Promise.new())
                self.applied = time.monotonic()
        elif kind == "candidate":
            if message["candidate"]:
                self.webrtc.emit("add-ice-candidate", 0, message["candidate"])
        elif kind != "end-of-candidates":
            raise ValueError("unknown type " + kind)

    def on_offer_set(self, promise, _data):
        promise.wait()
        answer = Gst.Promise.new_with_change_func(self.on_created, "answer")
        self.webrtc.emit("create-answer", None, answer)

    def run(self):
        GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, self.on_stdin)
        GLib.timeout_add_seconds(self.args.timeout, self.fail, "timed out")
        if self.pipe.set_state(Gst.State.PLAYING) == Gst.StateChangeReturn.FAILURE:
            return self.finish("cannot start the pipeline")
        self.loop.run()
        self.pipe.set_state(Gst.State.NULL)
        if self.error is None and self.connected is None:
            self.error = "no connection"
        if self.args.record:
            with self.audio_lock:
                data = bytes(self.audio)
            tmp = self.args.record + ".tmp"
            with open(tmp, "wb") as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, self.args.record)
        return self.finish(self.error)

    def finish(self, error):
        if error is not None:
            self.write({"result": "error", "error": error})
            return 1
        connect_ms = int(round((self.connected - (self.applied or self.connected)) * 1000))
        self.write({"result": "ok", "connect_ms": max(connect_ms, 0), "received": len(self.audio) // 2})
        return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--role", choices=["offer", "answer"], required=True)
    parser.add_argument("--turn", required=True)
    parser.add_argument("--tone", type=float, required=True)
    parser.add_argument("--record")
    parser.add_argument("--timeout", type=int, default=60)
    args = parser.parse_args()
    Gst.init(None)
    return Peer(args).run()


if __name__ == "__main__":
    sys.exit(main())
