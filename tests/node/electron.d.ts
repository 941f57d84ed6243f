// The little of Electron's main-process API that the package's README
// example uses, so that its types are checked without Electron itself.
declare module 'electron' {
  export const app: {
    whenReady(): Promise<void>;
    quit(): void;
    exit(code?: number): void;
    getPath(name: 'exe' | 'temp' | 'userData'): string;
  };
  export const dialog: {
    showErrorBox(title: string, content: string): void;
  };
}
