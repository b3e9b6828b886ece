// Installing like a Linux desktop application: the per-user layout of
// `make install` (exact files, validators, the menu entry's Exec starts the
// installed app, uninstall leaves nothing) and the Debian package.
import { execFile } from "node:child_process";
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  renameSync,
  symlinkSync,
  writeFileSync,
} from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { promisify } from "node:util";
import { binDir } from "./desktop";
import { expect, test } from "./fixture";

const run = promisify(execFile);
const here = new URL(".", import.meta.url).pathname;
const root = resolve(here, "../..");
const buildDir = dirname(binDir);
// The product's identity as a user sees it, written out: a build that took a
// wrong version or identifier must fail here.
const id = "com.lumenary.desktop";
const version = "0.3.9";
const iconSizes = [16, 24, 32, 48, 64, 128, 256, 512];

function listTree(top: string): string[] {
  const out: string[] = [];
  const walk = (folder: string) => {
    for (const entry of readdirSync(folder, { withFileTypes: true })) {
      const path = join(folder, entry.name);
      if (entry.isDirectory()) walk(path);
      else out.push(relative(top, path));
    }
  };
  if (existsSync(top)) walk(top);
  return out.sort();
}

test("make install lays out a versioned per-user install that the menu entry starts, and uninstall removes it", async ({
  lumenary,
}) => {
  test.setTimeout(180_000);
  const prefix = lumenary.scratch("lumenary-prefix-");
  const script = join(root, "tools/install-user.sh");
  await run(script, [buildDir, prefix]);

  const expected = [
    "bin/lumenary",
    "bin/lumenary-desktop",
    `lib/lumenary/${version}/lumenary`,
    `lib/lumenary/${version}/lumenary-desktop`,
    `lib/lumenary/${version}/lumenary-watch`,
    "lib/lumenary/current",
    "lib/lumenary/install-manifest.txt",
    "lib/lumenary/install-manifest.txt.dirs",
    `share/applications/${id}.desktop`,
    ...iconSizes.map((size) => `share/icons/hicolor/${size}x${size}/apps/${id}.png`),
    `share/icons/hicolor/scalable/apps/${id}.svg`,
    `share/metainfo/${id}.metainfo.xml`,
  ].sort();
  expect(listTree(prefix)).toEqual(expected);
  expect(readlinkSync(join(prefix, "lib/lumenary/current"))).toBe(version);
  expect(readlinkSync(join(prefix, "bin/lumenary-desktop"))).toBe(
    "../lib/lumenary/current/lumenary-desktop",
  );

  const entryPath = join(prefix, `share/applications/${id}.desktop`);
  await run("desktop-file-validate", [entryPath]);
  await run("appstreamcli", [
    "validate",
    "--no-net",
    join(prefix, `share/metainfo/${id}.metainfo.xml`),
  ]);
  const entry = readFileSync(entryPath, "utf8");
  expect(entry).toContain("StartupWMClass=lumenary-desktop");
  const exec = /^Exec=(.*)$/m.exec(entry)?.[1] ?? "";
  expect(exec).toBe(join(prefix, "bin/lumenary-desktop"));
  const { stdout } = await run(join(prefix, "bin/lumenary"), ["--version"]);
  expect(stdout.trim()).toBe(`lumenary ${version}`);

  // The menu entry's command starts the installed app and its window.
  const desktop = await lumenary.desktop({ executable: exec });
  await desktop.waitForLine(
    /lumenary-test: load-finished lumenary:\/\/localhost\/index.html/,
    60_000,
  );
  await desktop.mainWindow();
  const wmClass = await desktop.x("xprop", "-id", await desktop.mainWindow(), "WM_CLASS");
  expect(wmClass).toContain('"lumenary-desktop"');
  await desktop.stop();

  // What updates leave beside the installed version: a newer version folder
  // that `current` now names, and the unpack folder of a stopped update.
  const lib = join(prefix, "lib/lumenary");
  mkdirSync(join(lib, "9.9.9"));
  for (const program of ["lumenary-desktop", "lumenary-watch", "lumenary"]) {
    copyFileSync(join(lib, version, program), join(lib, "9.9.9", program));
  }
  symlinkSync("9.9.9", join(lib, ".current-123"));
  renameSync(join(lib, ".current-123"), join(lib, "current"));
  mkdirSync(join(lib, ".incoming-AbC123"));
  writeFileSync(join(lib, ".incoming-AbC123/lumenary"), "partial");
  symlinkSync("9.9.9", join(lib, ".current-456"));

  await run(script, ["--uninstall", buildDir, prefix]);
  expect(listTree(prefix)).toEqual([]);
  expect(readdirSync(prefix)).toEqual([]);
});

test("make package builds a Debian package with derived dependencies that lintian accepts and that runs unpacked", async ({
  lumenary,
}) => {
  test.setTimeout(600_000);
  await run("cpack", ["-G", "DEB"], { cwd: buildDir, maxBuffer: 16 << 20 });
  const deb = join(buildDir, "package", `lumenary_${version}_amd64.deb`);
  expect(existsSync(deb)).toBe(true);

  const control = (await run("dpkg-deb", ["-f", deb])).stdout;
  expect(control).toMatch(/^Package: lumenary$/m);
  expect(control).toMatch(new RegExp(`^Version: ${version.replaceAll(".", "\\.")}$`, "m"));
  expect(control).toMatch(/^Architecture: amd64$/m);
  const depends = /^Depends: (.*)$/m.exec(control)?.[1] ?? "";
  for (const library of [
    "libgtk-4-1",
    "libwebkitgtk-6.0-4",
    "libcurl4",
    "libsqlite3-0",
    "libsodium23",
  ]) {
    expect(depends).toContain(library);
  }

  const files = (await run("dpkg-deb", ["-c", deb])).stdout
    .split("\n")
    .map((line) => line.replace(/^.*\s\.\//, "/").replace(/ -> .*$/, ""))
    .filter((path) => path && !path.endsWith("/"));
  expect(files.sort()).toEqual(
    [
      "/usr/bin/lumenary",
      "/usr/bin/lumenary-desktop",
      "/usr/lib/lumenary/lumenary",
      "/usr/lib/lumenary/lumenary-desktop",
      "/usr/lib/lumenary/lumenary-watch",
      `/usr/share/applications/${id}.desktop`,
      "/usr/share/doc/lumenary/changelog.gz",
      "/usr/share/doc/lumenary/copyright",
      ...iconSizes.map((size) => `/usr/share/icons/hicolor/${size}x${size}/apps/${id}.png`),
      `/usr/share/icons/hicolor/scalable/apps/${id}.svg`,
      `/usr/share/metainfo/${id}.metainfo.xml`,
    ].sort(),
  );

  const lintian = await run("lintian", ["--no-tag-display-limit", deb], {
    maxBuffer: 16 << 20,
  }).catch((error: { stdout?: string }) => ({ stdout: error.stdout ?? String(error) }));
  const errors = lintian.stdout.split("\n").filter((line) => line.startsWith("E:"));
  expect(errors).toEqual([]);

  const unpacked = lumenary.scratch("lumenary-deb-");
  await run("dpkg-deb", ["-x", deb, unpacked]);
  const desktop = await lumenary.desktop({
    executable: join(unpacked, "usr/lib/lumenary/lumenary-desktop"),
  });
  await desktop.waitForLine(
    /lumenary-test: load-finished lumenary:\/\/localhost\/index.html/,
    60_000,
  );
  await desktop.mainWindow();
});
