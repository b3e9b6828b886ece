# Lumenary — one build for the desktop shell, the local API, the ingest daemon
# sidecar and the interface. `make run` and `make test` are the two entry points.

SHELL := /bin/bash
BUILD_DIR ?= build
HOSTED_API_ORIGIN ?=
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
PREFIX ?= $(HOME)/.local

APT_PACKAGES := build-essential cmake pkg-config git \
  libgtk-4-dev libwebkitgtk-6.0-dev libcurl4-openssl-dev libbrotli-dev brotli \
  nlohmann-json3-dev libsqlite3-dev libgtest-dev libgmock-dev libsodium-dev libboost-dev \
  xvfb xauth dbus-x11 at-spi2-core fonts-dejavu-core xdotool x11-utils imagemagick \
  chromium clang-format curl ca-certificates python3 libglib2.0-bin \
  librsvg2-bin desktop-file-utils appstream lintian dpkg-dev file minisign

export HOSTED_API_ORIGIN

.PHONY: deps apt-deps npm-deps node-version interface native build run dev test lint bench clean \
  install uninstall package package-update

deps: apt-deps npm-deps

# Installs only what is missing, so a second run does nothing.
apt-deps:
	@missing=$$(for p in $(APT_PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing: $$missing"; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  $$SUDO apt-get update -qq && \
	  DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y --no-install-recommends $$missing; \
	fi

npm-deps: node-version node_modules/.package-lock.json

# Vite 8 needs Node.js 20.19 or newer; say so plainly instead of failing inside it.
node-version:
	@v=$$(node --version 2>/dev/null | sed 's/^v//'); \
	if [ -z "$$v" ]; then \
	  echo "Node.js is missing: Lumenary needs Node.js 20.19 or newer with npm."; \
	  echo "Install it from https://nodejs.org/ or your distribution (Debian 13: apt install nodejs npm)."; exit 1; \
	fi; \
	major=$${v%%.*}; rest=$${v#*.}; minor=$${rest%%.*}; \
	if [ "$$major" -lt 20 ] || { [ "$$major" -eq 20 ] && [ "$$minor" -lt 19 ]; }; then \
	  echo "Node.js $$v is too old: Lumenary needs Node.js 20.19 or newer."; \
	  echo "Install a newer one from https://nodejs.org/ (or with nvm: nvm install 22)."; exit 1; \
	fi

node_modules/.package-lock.json: package.json package-lock.json
	npm ci --no-audit --no-fund
	@touch $@

interface: npm-deps
	npm run --silent build

native: apt-deps interface
	cmake -S . -B $(BUILD_DIR) -DHOSTED_API_ORIGIN="$(HOSTED_API_ORIGIN)" $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

build: deps native

# Starts the local API when it is not already answering, then opens the window
# (or prints the browser address when there is no display).
run: build
	@tools/run-app.sh $(BUILD_DIR)/bin

dev: deps interface
	cmake -S . -B $(BUILD_DIR)-dev -DLUMENARY_DEV_BUILD=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR)-dev -j $(JOBS)
	npm run dev & $(BUILD_DIR)-dev/bin/lumenary-desktop

lint: npm-deps
	npx biome check interface e2e bench
	python3 tools/check-includes.py
	npx tsc -p interface/tsconfig.json --noEmit
	@files=$$(git ls-files 'shell/*.cpp' 'shell/*.h' 'server/*.cpp' 'server/*.h' 'watch/*.cpp' 'watch/*.h' 'tools/*.cpp' 'common/*.cpp' 'common/*.h'); \
	if [ -n "$$files" ]; then clang-format --dry-run --Werror $$files; fi

test: build
	@tools/run-tests.sh $(BUILD_DIR)

bench: build
	@tools/run-bench.sh $(BUILD_DIR)

# Per-user install (no root): versioned folders under $(PREFIX)/lib/lumenary,
# links in $(PREFIX)/bin, menu entry, icons and AppStream metadata.
install: build
	@tools/install-user.sh $(BUILD_DIR) "$(PREFIX)"

uninstall:
	@tools/install-user.sh --uninstall $(BUILD_DIR) "$(PREFIX)"

# The Debian package (system-wide, /usr/lib/lumenary), written to $(BUILD_DIR)/package/.
package: build
	cd $(BUILD_DIR) && cpack -G DEB
	@ls -1 $(BUILD_DIR)/package/*.deb

# The self-update package of the current build, in $(BUILD_DIR)/update/; signed
# when RELEASE_KEY_DIR names the release key's folder (see "Signing a release").
package-update: build
	@tools/package-update.sh $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-dev interface/dist
