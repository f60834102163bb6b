/// <reference types="vite/client" />
interface ImportMetaEnv {
  readonly VITE_PUBLIC_SITE?: string;
}
