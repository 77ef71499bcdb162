import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The build writes into the CMake build tree (--outDir); the executable
// compiles that folder in and serves it under /admin.
export default defineConfig({
  base: '/admin/',
  plugins: [vue()],
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    // One style sheet for the whole application.
    cssCodeSplit: false,
    // The icon set is exposed whole to plugins, so it cannot be
    // tree-shaken; it is big, so it is large on purpose.
    chunkSizeWarningLimit: 4096,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        manualChunks(id) {
          if (id.includes('/node_modules/lucide-vue-next/')) return 'icons'
          if (id.includes('/node_modules/')) return 'vendor'
          return undefined
        },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.js'],
  },
})
