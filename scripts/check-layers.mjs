#!/usr/bin/env node
// Checks that the C++ programs depend on each other in one direction only:
// host → common ← service, media → common. A program's sources may see
// headers of its own tree and of common/, never those of another program.
// Inside the service, the frame (core/, http/, gateway/, api/) includes no
// header of a domain folder: domains build on the frame, not the reverse.
//
// Reads the compile commands of a configured build (every include directory
// a source is compiled with, including those a linked library brings), and
// the sources' own #include lines (a relative or absolute path would reach
// around the include directories).
//
// Usage: scripts/check-layers.mjs [build-dir]   (default: build)
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, relative, resolve, sep } from 'node:path';

const root = resolve(new URL('..', import.meta.url).pathname);
const buildDir = resolve(root, process.argv[2] ?? 'build');

// Which top-level trees each tree may reach.
const allowed = {
  common: ['common'],
  host: ['host', 'common'],
  service: ['service', 'common'],
  media: ['media', 'common'],
};
const trees = Object.keys(allowed);

function treeOf(path) {
  const rel = relative(root, path);
  if (rel.startsWith('..') || rel.startsWith(sep)) return null;
  const top = rel.split(sep)[0];
  return trees.includes(top) ? top : null;
}

const problems = [];

// Include directories, per compiled source.
let commands;
try {
  commands = JSON.parse(readFileSync(join(buildDir, 'compile_commands.json'), 'utf8'));
} catch (error) {
  console.error(`layers: cannot read ${join(buildDir, 'compile_commands.json')}: ${error.message}`);
  process.exit(2);
}
// Include directory → the sources of other trees compiled with it.
const reached = new Map();
for (const entry of commands) {
  const file = resolve(entry.directory, entry.file);
  const from = treeOf(file);
  if (!from) continue;
  const words = entry.arguments ?? entry.command.split(/\s+/);
  for (let i = 0; i < words.length; ++i) {
    const match = /^-(I|isystem|iquote)(.*)$/.exec(words[i]);
    if (!match) continue;
    const dir = resolve(entry.directory, match[2] || words[++i]);
    const to = treeOf(dir);
    if (to && !allowed[from].includes(to)) {
      const key = `${relative(root, dir)}/`;
      (reached.get(key) ?? reached.set(key, []).get(key)).push(relative(root, file));
    }
  }
}

for (const [dir, files] of reached) {
  const more = files.length > 1 ? ` and ${files.length - 1} more` : '';
  problems.push(`${files[0]}${more} compiled with the headers of ${dir}`);
}

// Include lines that name a path outside the include directories.
function* sources(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* sources(path);
    else if (/\.(c|cc|cpp|h|hpp)$/.test(name)) yield path;
  }
}
for (const tree of trees) {
  let files;
  try {
    files = [...sources(join(root, tree))];
  } catch {
    continue;
  }
  for (const file of files) {
    const lines = readFileSync(file, 'utf8').split('\n');
    lines.forEach((line, index) => {
      const match = /^\s*#\s*include\s*"([^"]+)"/.exec(line);
      if (match && (match[1].startsWith('/') || match[1].includes('..'))) {
        problems.push(`${relative(root, file)}:${index + 1} includes "${match[1]}" by path`);
      }
    });
  }
}

// The service's frame and its domains.
const serviceFrame = ['core', 'http', 'gateway', 'api'];
for (const folder of serviceFrame) {
  for (const file of sources(join(root, 'service', 'src', folder))) {
    readFileSync(file, 'utf8')
      .split('\n')
      .forEach((line, index) => {
        const match = /^\s*#\s*include\s*"([^"/]+)\/[^"]+"/.exec(line);
        if (match && !serviceFrame.includes(match[1]) && match[1] !== 'common') {
          problems.push(`${relative(root, file)}:${index + 1} includes the domain header "${match[0].split('"')[1]}"`);
        }
      });
  }
}

for (const problem of problems) console.error(`layers: ${problem}`);
if (problems.length) {
  console.error("layers: host, service and media share code only through common/, and the service's frame includes no domain");
  process.exit(1);
}
console.log('layers: clean');
