#!/usr/bin/python3
"""An RTSP-over-TLS camera on loopback for the FFmpeg transport test, from GStreamer's RTSP server.

Serves a live test pattern at /streaming/live/1 to the user bblp with the given access code, over
TLS with a self-signed certificate made at start. Prints `listening PORT` once ready, or
`unavailable REASON` when GStreamer's RTSP server is not installed.
"""
import argparse
import os
import subprocess
import sys
import tempfile

parser = argparse.ArgumentParser()
parser.add_argument("--address", default="127.0.0.1")
parser.add_argument("--code", required=True)
args = parser.parse_args()

try:
    import gi
    gi.require_version("Gst", "1.0")
    gi.require_version("GstRtspServer", "1.0")
    gi.require_version("GstRtsp", "1.0")
    from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer
except (ImportError, ValueError) as e:
    print(f"unavailable {e}", flush=True)
    sys.exit(0)

Gst.init(None)

with tempfile.TemporaryDirectory() as folder:
    key, cert = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=camera"],
                   check=True, capture_output=True)
    with open(cert) as c, open(key) as k:
        pem = c.read() + k.read()

server = GstRtspServer.RTSPServer()
server.set_address(args.address)
server.set_service("0")

auth = GstRtspServer.RTSPAuth()
auth.set_tls_certificate(Gio.TlsCertificate.new_from_pem(pem, -1))
token = GstRtspServer.RTSPToken.new()
token.set_string("media.factory.role", "viewer")
auth.add_basic(GstRtspServer.RTSPAuth.make_basic("bblp", args.code), token)
server.set_auth(auth)

factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch("( videotestsrc is-live=true pattern=ball ! video/x-raw,format=I420,width=640,height=360,"
                   "framerate=10/1 ! jpegenc ! rtpjpegpay name=pay0 pt=26 )")
factory.set_shared(True)
factory.set_protocols(GstRtsp.RTSPLowerTrans.TCP)
factory.add_role_from_structure(Gst.Structure.from_string(
    "viewer, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
server.get_mount_points().add_factory("/streaming/live/1", factory)

if server.attach(None) == 0:
    print("unavailable cannot listen", flush=True)
    sys.exit(0)
print(f"listening {server.get_bound_port()}", flush=True)
GLib.MainLoop().run()
