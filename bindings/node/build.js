'use strict';
// `npm install`: builds build/g16.node with CMake, against an installed g16
// (G16_PREFIX, or CMake's default search) or, where none is found, against
// the source tree this folder is part of.
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const here = __dirname;
const out = path.join(here, 'build');
const run = (args) => execFileSync('cmake', args, { stdio: 'inherit' });
const jobs = String(Math.max(1, require('os').availableParallelism?.() ?? 2));

function standalone() {
  const args = ['-S', here, '-B', path.join(out, 'standalone'), '-DCMAKE_BUILD_TYPE=Release'];
  if (process.env.G16_PREFIX) args.push(`-DCMAKE_PREFIX_PATH=${process.env.G16_PREFIX}`);
  try {
    execFileSync('cmake', args, { stdio: 'pipe' });
  } catch {
    return null;
  }
  run(['--build', path.join(out, 'standalone'), '-j', jobs]);
  return path.join(out, 'standalone', 'addon', 'g16.node');
}

function sourceTree() {
  const root = path.resolve(here, '..', '..');
  const dir = path.join(out, 'tree');
  run(['-S', root, '-B', dir, '-DCMAKE_BUILD_TYPE=Release', '-DG16_BUILD_TESTS=OFF', '-DG16_BUILD_BENCHMARKS=OFF']);
  run(['--build', dir, '-j', jobs, '--target', 'g16_node']);
  return path.join(dir, 'bindings', 'node', 'addon', 'g16.node');
}

const built = standalone() ?? sourceTree();
fs.copyFileSync(built, path.join(out, 'g16.node'));
console.log(`g16: built ${path.relative(here, path.join(out, 'g16.node'))}`);
