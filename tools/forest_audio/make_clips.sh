#!/usr/bin/env bash
# Synthesises the forest sound clips and their catalog into OUTPUT_DIR with
# sox in repeatable mode (-R: fixed random seeds), so every build ships the
# same files. 16-bit PCM WAV, 44.1 kHz mono, quiet peaks.
#   make_clips.sh OUTPUT_DIR
set -euo pipefail
out="$1"
mkdir -p "$out"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
s() { sox -R -V1 "$@"; }
fmt=(-r 44100 -b 16 -c 1 -e signed-integer)

# A bird phrase: chirps of rising and falling whistles between pauses. The
# pattern comes from the phrase number, so each phrase differs.
bird() {
  local n="$1" seconds="$2" parts=() i=0 total=0
  while awk -v t="$total" -v s="$seconds" 'BEGIN { exit !(t < s - 0.8) }'; do
    local lo=$(( 2600 + (n * 523 + i * 311) % 1800 ))
    local hi=$(( lo + 600 + (n * 97 + i * 173) % 1400 ))
    local len; len=$(awk -v a="$n" -v b="$i" 'BEGIN { printf "%.3f", 0.07 + ((a * 13 + b * 7) % 9) / 60 }')
    local gap; gap=$(awk -v a="$n" -v b="$i" 'BEGIN { printf "%.3f", 0.05 + ((a * 5 + b * 11) % 7) / 14 }')
    if (( (n + i) % 3 == 0 )); then local sweep="$hi-$lo"; else local sweep="$lo-$hi"; fi
    s -n "${fmt[@]}" "$work/c$n-$i.wav" synth "$len" sine "$sweep" fade q 0.01 "$len" 0.03 pad 0 "$gap"
    parts+=("$work/c$n-$i.wav")
    total=$(awk -v t="$total" -v l="$len" -v g="$gap" 'BEGIN { printf "%.3f", t + l + g }')
    i=$((i + 1))
  done
  s "${parts[@]}" "${fmt[@]}" "$work/b$n.wav"
  s "$work/b$n.wav" "${fmt[@]}" "$out/birds-$n.wav" trim 0 "$seconds" \
    reverb 30 50 60 gain -n -18 fade q 0.02 "$seconds" 0.6
}
bird 1 10
bird 2 12
bird 3 14

# A woodpecker: a quick run of hollow knocks.
woodpecker() {
  local n="$1" knocks="$2" gap="$3" parts=()
  for ((i = 0; i < knocks; i++)); do parts+=("$work/knock.wav"); done
  s -n "${fmt[@]}" "$work/knock.wav" synth 0.018 brownnoise lowpass 1800 fade q 0.001 0.018 0.012 pad 0 "$gap"
  s "${parts[@]}" "${fmt[@]}" "$work/w$n.wav"
  s "$work/w$n.wav" "${fmt[@]}" "$out/woodpecker-$n.wav" pad 0.3 0.5 reverb 20 gain -n -20
}
woodpecker 1 18 0.06
woodpecker 2 24 0.075

# Buzzing insects: a wavering saw tone, filtered soft.
s -n "${fmt[@]}" "$out/buzzing-1.wav" synth 3 sawtooth 210 tremolo 26 55 lowpass 1400 \
  fade q 0.4 3 0.6 gain -n -24
s -n "${fmt[@]}" "$out/buzzing-2.wav" synth 4 sawtooth 265 sine 5 tremolo 31 60 lowpass 1600 \
  fade q 0.5 4 0.8 gain -n -24

# A small rodent rustling in the leaves: pulsed bright noise.
s -n "${fmt[@]}" "$out/rodent-1.wav" synth 2.2 pinknoise tremolo 9 85 highpass 1800 lowpass 7000 \
  fade q 0.2 2.2 0.4 gain -n -22
s -n "${fmt[@]}" "$out/rodent-2.wav" synth 1.8 whitenoise tremolo 13 90 highpass 2400 lowpass 6500 \
  fade q 0.15 1.8 0.3 gain -n -22

cat > "$out/catalog.json" <<'JSON'
{
  "birds": ["birds-1.wav", "birds-2.wav", "birds-3.wav"],
  "woodpecker": ["woodpecker-1.wav", "woodpecker-2.wav"],
  "buzzing": ["buzzing-1.wav", "buzzing-2.wav"],
  "rodent": ["rodent-1.wav", "rodent-2.wav"]
}
JSON
