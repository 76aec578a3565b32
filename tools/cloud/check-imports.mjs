#!/usr/bin/env node
// Fails when the stand-in's modules import each other in a circle.
//   node check-imports.mjs [DIR]     (DIR: tools/cloud/lib by default)
// A circle of CommonJS modules only works while the requires in it stay inside
// functions (a module caught half-loaded has not assigned its exports yet), so
// moving one to the top breaks the service at start-up; what two modules share
// belongs in a module both import. Requires inside functions count like
// top-level ones, for that reason. Every relative import must name a file under DIR,
// and every require must name a literal module, or the walk would miss an
// edge: both are errors too.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(process.argv[2] || path.join(here, 'lib'));
const SOURCE = /\.(c|m)?js$/;

function walk(dir) {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (entry.name === 'node_modules') continue;
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) out.push(...walk(full));
    else if (SOURCE.test(entry.name)) out.push(full);
  }
  return out.sort();
}

// The module specifiers a file names, with the line of each; comment lines
// are skipped (a trailing comment that names a module counts, which errs on
// the side of reporting).
const SPECIFIER = [
  /\brequire\s*\(\s*(['"`])([^'"`]+)\1\s*\)/g,
  /\bimport\s*\(\s*(['"`])([^'"`]+)\1\s*\)/g,
  /^\s*(?:import|export)\b[^'"`]*?\bfrom\s*(['"])([^'"]+)\1/g,
  /^\s*import\s*(['"])([^'"]+)\1/g,
];
const DYNAMIC = /\brequire\s*\(\s*(?!['"`])/g;

function specifiers(file, errors) {
  const found = [];
  const lines = fs.readFileSync(file, 'utf8').split('\n');
  let inBlock = false;
  lines.forEach((text, i) => {
    const trimmed = text.trim();
    if (inBlock) {
      if (trimmed.includes('*/')) inBlock = false;
      return;
    }
    if (trimmed.startsWith('//') || trimmed.startsWith('*')) return;
    if (trimmed.startsWith('/*')) {
      if (!trimmed.includes('*/')) inBlock = true;
      return;
    }
    for (const pattern of SPECIFIER) {
      for (const m of text.matchAll(pattern)) found.push({ name: m[2], line: i + 1 });
    }
    if (DYNAMIC.test(text)) errors.push(`${rel(file)}:${i + 1}: a require of a computed name cannot be followed`);
    DYNAMIC.lastIndex = 0;
  });
  return found;
}

function resolve(from, name) {
  const base = path.resolve(path.dirname(from), name);
  for (const candidate of [base, `${base}.js`, `${base}.mjs`, `${base}.cjs`, path.join(base, 'index.js')]) {
    if (fs.existsSync(candidate) && fs.statSync(candidate).isFile()) return candidate;
  }
  return null;
}

const rel = (file) => path.relative(root, file);

function graph(files, errors) {
  const edges = new Map(files.map((f) => [f, new Set()]));
  for (const file of files) {
    for (const { name, line } of specifiers(file, errors)) {
      if (!name.startsWith('.')) continue; // a package or a Node built-in
      const target = resolve(file, name);
      if (!target) {
        errors.push(`${rel(file)}:${line}: '${name}' names no file`);
        continue;
      }
      if (edges.has(target)) edges.get(file).add(target);
    }
  }
  return edges;
}

// Tarjan's strongly connected components; each one of two or more modules
// (or a module importing itself) holds a circle.
function components(edges) {
  let counter = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const out = [];
  const visit = (v) => {
    index.set(v, counter);
    low.set(v, counter);
    counter += 1;
    stack.push(v);
    onStack.add(v);
    for (const w of edges.get(v)) {
      if (!index.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v), index.get(w)));
      }
    }
    if (low.get(v) === index.get(v)) {
      const component = [];
      let w;
      do {
        w = stack.pop();
        onStack.delete(w);
        component.push(w);
      } while (w !== v);
      if (component.length > 1 || edges.get(v).has(v)) out.push(component.sort());
    }
  };
  for (const v of edges.keys()) if (!index.has(v)) visit(v);
  return out;
}

// One circle through the first module of a component: the shortest way back.
function circleOf(component, edges) {
  const members = new Set(component);
  const start = component[0];
  const previous = new Map();
  const queue = [start];
  while (queue.length) {
    const v = queue.shift();
    for (const w of [...edges.get(v)].sort()) {
      if (!members.has(w)) continue;
      if (w === start) {
        const way = [v];
        while (way[0] !== start) way.unshift(previous.get(way[0]));
        return [...way, start];
      }
      if (!previous.has(w)) {
        previous.set(w, v);
        queue.push(w);
      }
    }
  }
  return [start, start];
}

const errors = [];
const files = walk(root);
const edges = graph(files, errors);
const circles = components(edges);
for (const message of errors) console.error(message);
for (const component of circles) {
  console.error(`import circle: ${circleOf(component, edges).map(rel).join(' -> ')}`);
  if (component.length > 2) console.error(`  (all of ${component.map(rel).join(', ')} reach each other)`);
}
if (errors.length || circles.length) process.exit(1);
console.log(`no import circles among the ${files.length} modules under ${path.relative(process.cwd(), root) || '.'}`);
