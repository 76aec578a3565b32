#!/usr/bin/env python3
"""The forest sounds through the real audio output: a PulseAudio server of
our own with a null sink, its monitor recorded while the probe enables and
disables the sound. Sound must begin within a second of enabling and be gone
shortly after disabling. Exits 77 (skipped) without PulseAudio."""
import array, math, os, shutil, signal, subprocess, sys, tempfile, time

probe = sys.argv[1]
if not shutil.which("pulseaudio") or not shutil.which("parec") or not shutil.which("pactl"):
    print("PulseAudio is not installed"); sys.exit(77)

tmp = tempfile.mkdtemp(prefix="forest-audio-")
socket = os.path.join(tmp, "native")
env = dict(os.environ, HOME=tmp, XDG_RUNTIME_DIR=tmp, XDG_CONFIG_HOME=tmp, PULSE_RUNTIME_PATH=tmp,
           PULSE_STATE_PATH=tmp, PULSE_SERVER="unix:" + socket)
env.pop("DISPLAY", None)
env.pop("QT_QPA_PLATFORM", None)
server = subprocess.Popen(
    ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
     "--log-target=stderr", "--log-level=error",
     "-L", "module-null-sink sink_name=forest rate=44100 channels=2",
     "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket],
    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
recorder = None
try:
    for _ in range(100):
        if subprocess.run(["pactl", "info"], env=env, capture_output=True).returncode == 0: break
        if server.poll() is not None:
            print("PulseAudio did not start:", server.stderr.read().decode(errors="replace")); sys.exit(77)
        time.sleep(0.05)
    else:
        print("PulseAudio did not answer"); sys.exit(77)
    subprocess.run(["pactl", "set-default-sink", "forest"], env=env, check=True)
    raw = os.path.join(tmp, "monitor.raw")
    with open(raw, "wb") as out:
        recorder = subprocess.Popen(["parec", "-d", "forest.monitor", "--format=s16le", "--rate=44100",
                                     "--channels=2", "--latency-msec=20"], env=env, stdout=out)
        # The probe starts once the monitor stream runs.
        for _ in range(200):
            if os.path.getsize(raw) > 0: break
            time.sleep(0.02)
        result = subprocess.run([probe], env=env, capture_output=True, text=True, timeout=60)
        time.sleep(0.2)
        stopped = time.monotonic()
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=10)
    marks = dict(line.split() for line in result.stdout.split("\n") if line.strip())
    samples = array.array("h")
    with open(raw, "rb") as f:
        samples.frombytes(f.read())
    # The recording starts when the monitor stream is up, a moment after the
    # recorder was started, and ends when it was stopped: times are taken
    # back from its end.
    length = len(samples) / 2 / 44100
    origin = stopped - length
    enabled, disabled = float(marks["enabled"]) - origin, float(marks["disabled"]) - origin
    window = 4410 * 2  # 0.1 s of stereo samples
    loud = []
    for i in range(0, len(samples) - window, window):
        block = samples[i:i + window]
        rms = math.sqrt(sum(v * v for v in block) / len(block))
        loud.append((i / 2 / 44100, rms > 3))
    onsets = [t for t, l in loud if l]
    print(f"enabled at {enabled:.2f}s, disabled at {disabled:.2f}s, sound from "
          f"{onsets[0] if onsets else None} to {onsets[-1] if onsets else None}")
    assert onsets, "no sound at all"
    assert onsets[0] >= enabled - 0.3, "sound before enabling"
    assert onsets[0] <= enabled + 1.0, "no sound within a second of enabling"
    assert onsets[-1] <= disabled + 0.5, "sound long after disabling"
    assert loud[-1][0] > disabled + 0.8, "recording too short"
    assert not any(l for t, l in loud if t > disabled + 0.5), "not silent after"
finally:
    if recorder and recorder.poll() is None: recorder.kill()
    server.terminate()
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
    shutil.rmtree(tmp, ignore_errors=True)
