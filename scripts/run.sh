#!/usr/bin/env bash
# Starts the service with its database under var/ (seeded with demo accounts on
# first start), then the desktop host when a display is available; otherwise
# prints where a browser finds the same interface.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p var
web_origin=$(node -p 'require("./config/development.json").webOrigin')
api_origin=$(node -p 'require("./config/development.json").apiOrigin')

build/service/ostrel-service --data var --dev --seed demo --web web/out --downloads dist &
service_pid=$!
media_pid=
trap 'kill "$service_pid" $media_pid 2>/dev/null; wait "$service_pid" $media_pid 2>/dev/null' EXIT INT TERM

# The media server with the development profile's fixed local key (never a
# release secret); it reports room events to the service's webhook.
if [ -x build/media/ostrel-media ]; then
  OSTREL_MEDIA_API_KEY=${OSTREL_MEDIA_API_KEY:-devkey} \
  OSTREL_MEDIA_API_SECRET=${OSTREL_MEDIA_API_SECRET:-ostrel-development-media-secret} \
    build/media/ostrel-media --webhook-url "${api_origin}/v1/media/webhook" &
  media_pid=$!
fi

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  if [ "$(id -u)" -eq 0 ]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
  build/host/ostrel
else
  echo "No display found, so the desktop window cannot open."
  echo "Open the interface in a browser: ${web_origin}/login/"
  echo "Press Ctrl+C to stop the service."
  wait "$service_pid"
fi
