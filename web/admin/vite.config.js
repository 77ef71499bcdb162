import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// Plugins get the whole icon set (window.LucideVueNext), loaded on demand
// from the package's index; were the screens to import their icons from
// that index too, the whole set would land in the first chunk. So the
// screens' `import { X } from 'lucide-vue-next'` is rewritten to the icon's
// own module, found through the index's re-export lines.
function iconsByModule() {
  const dir = 'node_modules/lucide-vue-next/dist/esm/'
  const index = readFileSync(fileURLToPath(new URL(dir + 'lucide-vue-next.js', import.meta.url)), 'utf8')
  const files = new Map()
  for (const m of index.matchAll(/export \{([^}]*)\} from '\.\/icons\/([^']+)';/g)) {
    for (const part of m[1].split(',')) {
      const name = /default as (\w+)/.exec(part)?.[1]
      if (name) files.set(name, 'lucide-vue-next/dist/esm/icons/' + m[2])
    }
  }
  return {
    name: 'nabix-icons-by-module',
    transform(code, id) {
      if (id.includes('/node_modules/') || !/\.(vue|js)$/.test(id.split('?')[0])) return null
      if (!code.includes('lucide-vue-next')) return null
      let changed = false
      const out = code.replace(/import\s*\{([^}]*)\}\s*from\s*['"]lucide-vue-next['"];?/g, (whole, list) => {
        const direct = []
        const rest = []
        for (const spec of list.split(',').map((x) => x.trim()).filter(Boolean)) {
          const [name, local = name] = spec.split(/\s+as\s+/)
          if (files.has(name)) direct.push(`import ${local} from '${files.get(name)}';`)
          else rest.push(spec)
        }
        changed = true
        return direct.join('') + (rest.length ? `import { ${rest.join(', ')} } from 'lucide-vue-next';` : '')
      })
      return changed ? { code: out, map: null } : null
    },
  }
}

// The build writes into the CMake build tree (--outDir); the executable
// compiles that folder in and serves it under /admin.
export default defineConfig({
  base: '/admin/',
  plugins: [vue(), iconsByModule()],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    // One style sheet for the whole application.
    cssCodeSplit: false,
    // The whole icon set, loaded for plugins only, is large on purpose.
    chunkSizeWarningLimit: 4096,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        manualChunks(id) {
          // The icons the screens import join their chunks; the rest stay
          // in the set's own chunk, which only plugins load.
          if (id.includes('/node_modules/lucide-vue-next/')) return undefined
          // Vue and the router serve every screen; the editor's and the
          // sanitiser's packages stay with the screens that load them.
          if (/\/node_modules\/(vue|vue-router|@vue\/[^/]+)\//.test(id)) return 'vendor'
          return undefined
        },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.js'],
    // A busy machine runs the suites side by side; a test waits for its
    // events, never for a clock.
    testTimeout: 60000,
    hookTimeout: 60000,
  },
})
